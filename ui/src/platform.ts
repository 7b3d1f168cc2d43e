// The platform text the version check sends, from the webview's user agent.
// The first rule that holds decides; anything else counts as Windows (so a
// Linux webview reports "windows" too).
const RULES: ReadonlyArray<[ReadonlyArray<string>, string]> = [
  [['win'], 'windows'],
  [['mac'], 'macos'],
  [['android'], 'android'],
  [['iphone', 'ipad'], 'ios'],
];

export function platformFromUserAgent(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  for (const [words, platform] of RULES) {
    if (words.some((w) => ua.includes(w))) return platform;
  }
  return 'windows';
}

export function currentPlatform(): string {
  return platformFromUserAgent(globalThis.navigator?.userAgent ?? '');
}
