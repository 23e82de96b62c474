import { describe, expect, it } from "vitest";
import { defaultSettings } from "../settings/defaultSettings";
import { parseEditorOpen } from "./spareEditor";

const ID = "20250101-120000-123";
const capture = { id: ID, pngPath: "/data/kelvo/captures/20250101-120000-123.png", json: '{"doc":{}}' };
const settings = defaultSettings();

describe("parseEditorOpen", () => {
  it.each([
    ["the id with its capture and settings", { id: ID, capture, settings }, { id: ID, handed: { capture, settings } }],
    ["the id alone", { id: ID }, { id: ID }],
    [
      "the size the window is being given",
      { id: ID, capture, settings, windowSize: { width: 848, height: 740 } },
      { id: ID, handed: { capture, settings }, windowSize: { width: 848, height: 740 } },
    ],
    ["a size of no whole pixels", { id: ID, windowSize: { width: 848.5, height: 740 } }, { id: ID }],
    ["a size with a side of none", { id: ID, windowSize: { width: 0, height: 740 } }, { id: ID }],
    ["a size that is no object", { id: ID, windowSize: "848x740" }, { id: ID }],
    ["another capture's document", { id: ID, capture: { ...capture, id: "20250101-120000-124" }, settings }, { id: ID }],
    ["a capture without its picture", { id: ID, capture: { id: ID, json: "{}" }, settings }, { id: ID }],
    ["a document that is not text", { id: ID, capture: { ...capture, json: {} }, settings }, { id: ID }],
    ["settings that are no object", { id: ID, capture, settings: [] }, { id: ID }],
    ["no id", { capture, settings }, null],
    ["an empty id", { id: "", capture, settings }, null],
    ["an id that is no text", { id: 5 }, null],
    ["no object at all", "20250101-120000-123", null],
    ["nothing", null, null],
  ])("reads %s", (_, payload, expected) => {
    expect(parseEditorOpen(payload)).toEqual(expected);
  });
});
