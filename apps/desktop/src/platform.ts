// The one platform word of the page's texts: "this Mac" on macOS, "this computer"
// elsewhere. The texts are written for macOS; `here` words them for the computer the
// page runs on.

/** Whether the page runs on macOS, as the web view reports its platform. */
export function onMac(): boolean {
  const platform = navigator.platform || navigator.userAgent;
  return /^Mac|Macintosh|Mac OS X/.test(platform);
}

/** `text` as written on macOS; elsewhere "this Mac" reads "this computer". */
export function here(text: string): string {
  if (onMac()) return text;
  return text.replace(/\bthis Mac\b/g, 'this computer').replace(/\bThis Mac\b/g, 'This computer');
}
