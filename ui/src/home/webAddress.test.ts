import { describe, expect, it } from 'vitest';
import type { AppConfigReply } from '../commandTypes';
import { webAddressFromConfig } from './webAddress';

const entry = (config_key: string, config_value: string) => ({ config_key, config_value });

describe('webAddressFromConfig', () => {
  it.each([
    [[entry('app.webview.url', 'https://u.test')], 'https://u.test'],
    [[entry('other', 'x'), entry('app.webview.url', 'https://a'), entry('app.webview.url', 'https://b')], 'https://a'],
    [[entry('app.webview.url', '')], ''],
    [[entry('app.help.url', 'https://h')], ''],
    [[], ''],
  ])('%j -> %s', (configs, want) => {
    expect(webAddressFromConfig({ configs } as AppConfigReply)).toBe(want);
  });

  it.each([[{}], [{ configs: null }], [{ configs: 'x' }]])('%j cannot be searched', (reply) => {
    expect(() => webAddressFromConfig(reply as unknown as AppConfigReply)).toThrow();
  });
});
