// Every browser case starts with the pointer outside the frame the cases mount in. Files share
// their browser pages, and the pointer stays where an earlier file's click left it: when the
// next file's content lays out or scrolls under it, Chromium sends that content a pointer
// enter of its own, which starts or ends a preview in the middle of a case.
import { beforeEach } from "vitest";
import { commands } from "vitest/browser";

declare module "vitest/browser" {
  interface BrowserCommands {
    parkPointer: () => Promise<void>;
  }
}

beforeEach(async () => {
  await commands.parkPointer();
});
