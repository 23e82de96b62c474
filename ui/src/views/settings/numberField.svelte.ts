// Binds a number field to a numeric member of a reactive record.
//
// The record only ever holds numbers: the native reader refuses null, so an emptied (or
// unreadable) field hands `write` null and the field decides what that means. A field that
// ignores null keeps the record's last number while the form's own check (`required`) refuses
// the empty field. The field's text is never rewritten while it stands for the record's value,
// so "2." or an emptied field survive typing; a value set from elsewhere (a reset) is shown.
import type { Attachment } from "svelte/attachments";
import { untrack } from "svelte";

export function numberField(
  read: () => number,
  write: (entry: number | null) => void,
): Attachment<HTMLInputElement> {
  return (input) => {
    // The record value the field's text stands for; undefined when it stands for none.
    let shown: number | undefined;

    $effect(() => {
      const value = read();
      if (value === shown) return;
      input.value = String(value);
      shown = value;
    });

    const onInput = () => {
      // An unreadable entry ("1e", "-") reads as the empty text.
      const entry = input.value === "" ? null : input.valueAsNumber;
      const before = untrack(read);
      write(entry);
      const after = untrack(read);
      shown = entry !== null || after !== before ? after : undefined;
    };
    input.addEventListener("input", onInput);
    return () => input.removeEventListener("input", onInput);
  };
}
