// Addressing of a monitor's frozen frame, shared with the native "frame" scheme.

export function framePath(session: number, index: number): string {
  return `${session}-${index}`;
}

/** Throws unless `byteLength` is that of a width × height RGBA frame without padding. */
export function checkFrameLength(byteLength: number, width: number, height: number): void {
  const expected = width * height * 4;
  if (byteLength !== expected) {
    throw new Error(
      `frame is ${byteLength} bytes, expected ${expected} for ${width}x${height} RGBA`,
    );
  }
}
