// The annotation editor's keys: which key presses act, and what each shortcut action does to the
// editor state or asks of the view.
import type { EditorState, TextStyleFlag, ToolId } from "./editorState.svelte";
import { actionForKey } from "./shortcuts";

/** What the actions need of the view that hosts the editor. */
export interface ActionHost {
  popoverOpen(): boolean;
  closePopover(): void;
  copyAndClose(): void;
  copyAndStay(): void;
  saveAsPng(): void;
  /** Close without copying. */
  close(): void;
  /** Stops a running export, first in the Escape chain; false when none runs. */
  abortExport?(): boolean;
}

export function runEditorAction(editor: EditorState, action: string, host: ActionHost): void {
  const [name, arg = "", arg2 = ""] = action.split(":");
  switch (name) {
    case "tool":
      editor.setTool(arg as ToolId);
      return;
    case "color": {
      const color = editor.palette[Number(arg) - 1];
      if (color !== undefined) editor.setColor(color);
      return;
    }
    case "width":
      if (arg === "inc") editor.setWidth(editor.width + 1);
      else if (arg === "dec") editor.setWidth(editor.width - 1);
      return;
    case "undo":
      editor.undo();
      return;
    case "redo":
      editor.redo();
      return;
    case "toggle":
      if (arg === "history") editor.showHistory = !editor.showHistory;
      else if (arg === "objects") editor.showObjects = !editor.showObjects;
      return;
    case "delete":
      editor.deleteSelection();
      return;
    case "nudge":
      editor.nudge(Number(arg), Number(arg2));
      return;
    case "duplicate":
      editor.duplicateSelection();
      return;
    case "selectAll":
      editor.selectAll();
      return;
    case "forward":
      editor.bringForward();
      return;
    case "backward":
      editor.sendBackward();
      return;
    case "marker":
      if (arg === "next") editor.shiftMarker(1);
      else if (arg === "prev") editor.shiftMarker(-1);
      else editor.renumberSelected(Number(arg));
      return;
    case "branch":
      editor.switchBranch(Number(arg) < 0 ? -1 : 1);
      return;
    case "zoom":
      if (arg === "fit" || arg === "100") editor.zoomRequest = arg;
      return;
    case "help":
      editor.showHelp = !editor.showHelp;
      return;
    case "copyClose":
      host.copyAndClose();
      return;
    case "copyStay":
      host.copyAndStay();
      return;
    case "save":
      host.saveAsPng();
      return;
    case "text":
      if (arg === "commit") editor.commitTextEdit();
      else if (arg === "cancel") editor.cancelTextEdit();
      else editor.toggleTextStyle(arg as TextStyleFlag);
      return;
    case "escape":
      escape(editor, host);
      return;
  }
}

// Each Escape undoes the innermost thing open; only with nothing open does it close the window.
function escape(editor: EditorState, host: ActionHost): void {
  if (host.abortExport?.()) return;
  if (editor.historyPreview) editor.clearHistoryPreview();
  else if (editor.showHelp) editor.showHelp = false;
  else if (host.popoverOpen()) host.closePopover();
  else if (editor.pendingLeader !== null) editor.pendingLeader = null;
  else if (editor.marked.size > 0) editor.marked.clear();
  else if (editor.selection.size > 0) editor.selection.clear();
  else host.close();
}

function isField(target: EventTarget | null): boolean {
  const tag = (target as Element | null)?.tagName;
  return tag === "INPUT" || tag === "TEXTAREA";
}

/** The window's key listener: maps the key to an action and runs it. */
export function editorKeyDown(editor: EditorState, event: KeyboardEvent, host: ActionHost): void {
  const editing = editor.textEdit !== null;
  if (!editing && isField(event.target)) return;
  const action = actionForKey(event, editing);
  if (action === null) return;
  event.preventDefault();
  // Enter with marked history states applies them; Ctrl+C still copies.
  if (action === "copyClose" && event.key === "Enter" && editor.marked.size > 0) {
    editor.applyMarked();
    return;
  }
  runEditorAction(editor, action, host);
}
