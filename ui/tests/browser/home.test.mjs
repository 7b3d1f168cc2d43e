// The home page, the connection card, the node picker and the profile page
// in a real Chromium against the built interface, with the stand-in bridge
// of harness.mjs and a stored sign-in.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, screenshot, startHarness, until } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const JWT = 'jwt+stored/7f3a=';
const GB = 1073741824;
const node = (id, name, port, extra = {}) => ({
  group_id: id, group_name: name, domain: `${id}.node.test`, port, agent_protocol: 'ws', area: '香港', score: 9.46,
  tags: ['流媒体', '低延迟'], ...extra,
});
const HK = node('g-hk', '香港 01', 443);
const JP = node('g-jp', '日本 02', 8443, { area: '', tags: [] });
const user = (extra = {}) => ({
  email: 'user@zarvik.cn', token: 'user-tunnel-token-55d1', is_active: true, used_traffic: 9 * GB,
  total_traffic: 10 * GB, remaining_traffic: GB, expire_at: '2099-12-31 23:59:59', ...extra,
});
const ok = (value) => ({ ok: typeof value === 'string' ? value : JSON.stringify(value) });
const homeReplies = {
  get_user_info: ok(user()),
  get_node_information: ok(HK),
  get_all_nodes_information: ok([HK, JP]),
  vpn_status: ok({ connected: false, connection_id: null }),
  get_app_config: ok({ configs: [{ config_key: 'app.webview.url', config_value: 'https://u.zarvik.test/center' }] }),
  vpn_connect: ok('conn-1'),
  vpn_disconnect: ok('已断开连接'),
};

// The home page of a stored sign-in, with the call record started afresh
// at the reload that shows it. `stored` is kept under "app.webview.url".
async function openHome(replies = {}, { clock = false, stored } = {}) {
  const opened = await openPage(harness, { ...homeReplies, ...replies }, { clock });
  const { page } = opened;
  await page.evaluate(
    ([jwt, address]) => {
      localStorage.setItem('jwt', jwt);
      if (address) localStorage.setItem('app.webview.url', address);
      else localStorage.removeItem('app.webview.url');
    },
    [JWT, stored ?? ''],
  );
  await page.evaluate(() => {
    sessionStorage.removeItem('standin.calls');
    sessionStorage.removeItem('standin.used');
  });
  await page.reload();
  await page.getByTestId('home-page').waitFor({ timeout: 10000 });
  return opened;
}

const text = (page, id) => page.getByTestId(id).textContent();
// The sign-in page shows first and sends its own calls until the stored
// sign-in is restored; the home page's calls start with the token hand-over.
const homeCommands = async (commands) => {
  const all = await commands();
  return all.slice(all.indexOf('set_jwt_token'));
};
const callsOf = async (calls, cmd) => (await calls()).filter((c) => c.cmd === cmd);

test('showing the page sends five calls, and three more every 60000 ms', async () => {
  const opened = await openHome({}, { clock: true });
  const { page, pageErrors } = opened;
  const commands = () => homeCommands(opened.commands);
  await until(async () => (await commands()).length >= 6, 'start-up calls');
  assert.deepEqual(await commands(), [
    'set_jwt_token', 'get_user_info', 'get_node_information', 'vpn_status', 'check_version', 'get_app_config',
  ]);
  const all = await opened.calls();
  const sent = all.slice(all.findIndex((c) => c.cmd === 'set_jwt_token'));
  assert.deepEqual(sent[1].args, { jwtToken: JWT });
  assert.deepEqual(sent[2].args, { jwtToken: JWT });
  assert.deepEqual(sent[5].args, { category: 'webview' });

  await page.clock.runFor(59000);
  assert.equal((await commands()).length, 6);
  await page.clock.runFor(1000);
  await until(async () => (await commands()).length === 9, 'first refresh');
  assert.deepEqual((await commands()).slice(6), ['get_user_info', 'get_node_information', 'vpn_status']);
  await page.clock.runFor(60000);
  await until(async () => (await commands()).length === 12, 'second refresh');
  assert.deepEqual((await commands()).slice(9), ['get_user_info', 'get_node_information', 'vpn_status']);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('the account card: e-mail, usage in colour, remainder, percentage and expiry', async () => {
  const { page } = await openHome();
  await until(async () => (await text(page, 'account-email')) === 'user@zarvik.cn', 'e-mail');
  assert.equal(await text(page, 'account-status'), '已激活');
  assert.equal(await text(page, 'account-usage'), '9.00 GB / 10.00 GB');
  assert.equal(await text(page, 'account-remaining'), '剩余: 1.00 GB');
  assert.equal(await text(page, 'account-percent'), '90.0%');
  assert.match(await page.getByTestId('usage-fill').getAttribute('class'), /\bred\b/);
  assert.match(await text(page, 'account-expiry'), /^2099-12-31 \(剩余\d+天\)$/);
  await until(async () => (await text(page, 'node-placeholder')) !== null, 'placeholder');
  await screenshot(page, 'ui-home.png');
  await page.close();
});

test('no allowance never shows NaN; a null expiry hides its row; the card waits with its loading texts', async () => {
  const { page } = await openHome({
    get_user_info: ok(user({ total_traffic: 0, used_traffic: 5, expire_at: null, is_active: false })),
  });
  await until(async () => (await text(page, 'account-status')) === '未激活', 'record');
  assert.equal(await text(page, 'account-percent'), '100.0%');
  assert.equal(await page.getByTestId('usage-fill').getAttribute('style'), 'width: 100%;');
  assert.equal(await page.getByTestId('account-expiry').count(), 0);
  assert.ok(!(await page.locator('body').textContent()).match(/NaN|Infinity/));
  await page.close();

  const waiting = await openHome({ get_user_info: { error: 'Network error: down' } });
  await until(async () => (await waiting.commands()).includes('get_user_info'), 'call');
  assert.equal(await text(waiting.page, 'account-status'), '加载中');
  assert.equal(await text(waiting.page, 'account-email'), '加载中...');
  assert.equal(await text(waiting.page, 'account-remaining'), '剩余: 0 GB');
  assert.equal(await text(waiting.page, 'account-percent'), '0.0%');
  await waiting.page.close();
});

test('links: the remote address with the token URL-encoded, else the stored one only when the call fails', async () => {
  // From the remote settings (a stored older address is ignored).
  let { page, calls, consoleLines } = await openHome({}, { stored: 'https://old.zarvik.test' });
  await until(async () => (await calls()).some((c) => c.cmd === 'get_app_config'), 'settings');
  await until(async () => consoleLines.some((l) => l.includes('WebView URL已保存:')), 'saved');
  await page.getByTestId('user-centre').click();
  await page.getByTestId('purchase-card').click();
  await until(async () => (await callsOf(calls, 'open_url')).length === 2, 'two links');
  assert.deepEqual((await callsOf(calls, 'open_url')).map((c) => c.args.url), [
    `https://u.zarvik.test/center?token=${encodeURIComponent(JWT)}`,
    `https://u.zarvik.test/center/packages?token=${encodeURIComponent(JWT)}`,
  ]);
  assert.equal(await page.evaluate(() => localStorage.getItem('app.webview.url')), 'https://u.zarvik.test/center');
  assert.ok(!consoleLines.join('\n').includes(JWT));
  await page.close();

  // The settings call fails: the stored address serves both links.
  ({ page, calls } = await openHome({ get_app_config: { error: 'RPC error: down' } }, { stored: 'https://old.zarvik.test' }));
  await until(async () => (await calls()).some((c) => c.cmd === 'get_app_config'), 'settings');
  await page.waitForTimeout(100);
  await page.getByTestId('purchase-card').click();
  await until(async () => (await callsOf(calls, 'open_url')).length === 1, 'purchase');
  assert.equal((await callsOf(calls, 'open_url'))[0].args.url, `https://old.zarvik.test/packages?token=${encodeURIComponent(JWT)}`);
  await page.close();

  // Settings without the entry: purchase does nothing, the user centre is the profile page.
  ({ page, calls } = await openHome({ get_app_config: ok({ configs: [] }) }, { stored: 'https://old.zarvik.test' }));
  await until(async () => (await calls()).some((c) => c.cmd === 'get_app_config'), 'settings');
  await page.waitForTimeout(100);
  await page.getByTestId('purchase-card').click();
  await page.getByTestId('user-centre').click();
  await page.getByTestId('profile-page').waitFor();
  assert.equal((await callsOf(calls, 'open_url')).length, 0);
  await page.close();

  // An address that is not https: gets no token; nothing is opened.
  let lines;
  ({ page, calls, consoleLines: lines } = await openHome({
    get_app_config: ok({ configs: [{ config_key: 'app.webview.url', config_value: 'http://u.zarvik.test' }] }),
  }));
  await until(async () => lines.some((l) => l.includes('WebView URL已保存:')), 'saved');
  await page.getByTestId('user-centre').click();
  await page.getByTestId('purchase-card').click();
  await until(async () => lines.filter((l) => l === 'WebView URL不是https地址，未打开').length === 2, 'refusals');
  assert.equal((await callsOf(calls, 'open_url')).length, 0);
  await page.close();
});

test('connect with no node chosen uses a fresh assigned node, port as text; modes are fixed while connected', async () => {
  const { page, calls } = await openHome({
    vpn_status: [ok({ connected: false, connection_id: null })],
  });
  const button = page.getByTestId('connect-button');
  await until(async () => (await button.textContent()) === '智能匹配', 'button');
  await page.getByTestId('mode-smart2').click();
  await button.click();
  await until(async () => (await text(page, 'vpn-status')) === '已连接', 'connected');
  const connect = await callsOf(calls, 'vpn_connect');
  assert.equal(connect.length, 1);
  assert.deepEqual(connect[0].args, {
    params: {
      domain: 'g-hk.node.test', port: '443', group_name: '香港 01', agent_protocol: 'ws',
      user_token: 'user-tunnel-token-55d1', smart_mode: 'smart2',
    },
  });
  const order = (await calls()).map((c) => c.cmd);
  const at = order.indexOf('vpn_connect');
  assert.deepEqual(order.slice(at - 2, at), ['get_node_information', 'get_user_info']);
  assert.equal(await text(page, 'vpn-message'), '已连接到 香港 01');
  assert.equal(await button.textContent(), '断开连接');
  assert.ok(await page.getByTestId('mode-smart1').isDisabled());
  assert.ok(await page.getByTestId('mode-smart2').isDisabled());
  await screenshot(page, 'ui-home-connected.png');

  await button.click();
  await until(async () => (await text(page, 'vpn-status')) === '未连接', 'disconnected');
  assert.equal((await callsOf(calls, 'vpn_disconnect')).length, 1);
  assert.ok(!(await page.getByTestId('mode-smart1').isDisabled()));
  await page.close();
});

test('a marker error disables the button as "无法连接"; a connected tunnel can still be disconnected', async () => {
  const both = 'RPC error: traffic_exhausted user_inactive';
  let { page } = await openHome({ get_node_information: { error: 'RPC error: traffic_exhausted' } });
  const button = () => page.getByTestId('connect-button');
  await until(async () => (await text(page, 'vpn-status')) === '连接失败', 'failed');
  assert.equal(await text(page, 'vpn-message'), '用户流量已耗尽');
  assert.equal(await button().textContent(), '无法连接');
  assert.ok(await button().isDisabled());
  await screenshot(page, 'ui-home-node-error.png');
  await page.close();

  ({ page } = await openHome({
    get_node_information: { error: both },
    vpn_status: ok({ connected: true, connection_id: 'c' }),
  }));
  await until(async () => (await button().textContent()) === '断开连接', 'connected');
  assert.ok(!(await button().isDisabled()));
  assert.equal(await text(page, 'vpn-status'), '已连接');
  await page.close();

  // A refused connect: the refusal under the mode card, the generic node text on the card.
  ({ page } = await openHome({ vpn_connect: { error: '已有活跃连接' } }));
  await until(async () => (await button().textContent()) === '智能匹配', 'ready');
  await button().click();
  await until(async () => (await page.getByTestId('connect-error').count()) === 1, 'error box');
  assert.equal(await text(page, 'connect-error'), '连接失败: 已有活跃连接');
  assert.equal(await text(page, 'vpn-message'), '获取节点信息失败');
  assert.equal(await button().textContent(), '无法连接');
  // The foot of the page, where the box is.
  await page.getByTestId('connect-error').scrollIntoViewIfNeeded();
  await screenshot(page, 'ui-home-connect-error.png');
  await page.close();
});

test('the picker loads its list once, refresh reloads it, a row becomes the chosen node', async () => {
  const { page, calls } = await openHome();
  await page.getByTestId('node-placeholder').getByRole('button', { name: '选择节点' }).click();
  await until(async () => (await page.getByTestId('picker-row').count()) === 2, 'rows');
  assert.equal((await callsOf(calls, 'get_all_nodes_information')).length, 1);
  const rows = page.getByTestId('picker-row');
  assert.match(await rows.nth(1).textContent(), /日本 02.*未知区域.*评分 9\.5/);
  await screenshot(page, 'ui-node-picker.png');
  await page.getByTestId('picker-close').click();
  await page.getByTestId('node-placeholder').getByRole('button', { name: '选择节点' }).click();
  await rows.first().waitFor();
  assert.equal((await callsOf(calls, 'get_all_nodes_information')).length, 1);
  await page.getByTestId('picker-refresh').click();
  await until(async () => (await callsOf(calls, 'get_all_nodes_information')).length === 2, 'reload');
  await rows.nth(1).click();
  assert.equal(await page.getByTestId('node-picker').count(), 0);
  assert.equal(await text(page, 'node-name'), '日本 02');
  assert.equal(await page.getByTestId('connect-button').textContent(), '开始连接');
  await page.getByTestId('node-box').getByRole('button', { name: '选择节点' }).click();
  assert.match(await rows.nth(1).textContent(), /已选择/);
  await page.getByTestId('picker-close').click();

  await page.getByTestId('connect-button').click();
  await until(async () => (await callsOf(calls, 'vpn_connect')).length === 1, 'connect');
  assert.equal((await callsOf(calls, 'vpn_connect'))[0].args.params.port, '8443');
  await page.close();
});

test('the picker shows a list error with a retry', async () => {
  const { page, calls } = await openHome({
    get_all_nodes_information: [{ error: 'RPC error: agent_group_not_found' }, ok([HK])],
  });
  await page.getByTestId('node-placeholder').getByRole('button', { name: '选择节点' }).click();
  await until(async () => (await page.getByTestId('picker-error').count()) === 1, 'error');
  assert.match(await text(page, 'picker-error'), /^当前账户没有可用连接的节点点击重试$/);
  await page.getByText('点击重试').click();
  await until(async () => (await page.getByTestId('picker-row').count()) === 1, 'row');
  assert.equal((await callsOf(calls, 'get_all_nodes_information')).length, 2);
  await page.close();
});

test('profile page: fallbacks without app info, copy shows a check for 2000 ms', async () => {
  const { page } = await openHome(
    {
      get_app_config: ok({ configs: [] }),
      get_app_info: { error: 'boom' },
      get_user_info: ok(user({ remaining_traffic: -3 * GB })),
    },
    { clock: true },
  );
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
  await page.getByTestId('user-centre').click();
  await page.getByTestId('profile-page').waitFor();
  await until(async () => (await text(page, 'profile-email')) === 'user@zarvik.cn', 'record');
  assert.equal(await text(page, 'profile-app-name'), 'Velmora');
  assert.equal(await text(page, 'profile-app-version'), '1.0.0');
  assert.equal(await text(page, 'profile-remaining'), '-3072.00 MB');
  assert.equal(await page.getByTestId('profile-support').locator('a').count(), 0);
  const copy = page.getByTestId('copy-email');
  await copy.click();
  await until(async () => (await copy.getAttribute('data-copied')) === 'true', 'check mark');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'user@zarvik.cn');
  await page.clock.runFor(1900);
  assert.equal(await copy.getAttribute('data-copied'), 'true');
  await page.clock.runFor(100);
  await until(async () => (await copy.getAttribute('data-copied')) === 'false', 'copy symbol again');
  await screenshot(page, 'ui-profile.png');
  await page.getByTestId('back').click();
  await page.getByTestId('home-page').waitFor();
  await page.close();
});

test('a refresh replaces the current node also while connected', async () => {
  const { page } = await openHome(
    {
      vpn_status: ok({ connected: true, connection_id: 'c' }),
      get_node_information: [ok(HK), ok(JP)],
    },
    { clock: true },
  );
  await until(async () => (await text(page, 'vpn-message')) === '已连接到 香港 01', 'first node');
  await page.clock.runFor(60000);
  await until(async () => (await text(page, 'vpn-message')) === '已连接到 日本 02', 'refreshed node');
  assert.equal(await text(page, 'vpn-status'), '已连接');
  await page.close();
});
