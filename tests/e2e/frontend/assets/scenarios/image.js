// Scenarios of the page's images: made from RGBA bytes, read back, and gone once closed.

export async function main({ call }) {
  // Two pixels: opaque red, then a half-transparent blue whose colour must come back unscaled.
  const rgba = [255, 0, 0, 255, 10, 20, 200, 128];
  const made = await call("plugin:image|new", { rgba, width: 2, height: 1 });
  const result = { made };
  if (!made.ok) return result;
  const rid = made.value;
  result.size = await call("plugin:image|size", { rid });
  result.rgba = await call("plugin:image|rgba", { rid });
  result.closed = await call("plugin:resources|close", { rid });
  result.sizeAfterClose = await call("plugin:image|size", { rid });
  result.mismatch = await call("plugin:image|new", { rgba: [1, 2, 3], width: 1, height: 1 });
  return result;
}
