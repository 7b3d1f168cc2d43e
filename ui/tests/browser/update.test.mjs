// The update dialog over the sign-in page in a real Chromium against the
// built interface, with the stand-in bridge of harness.mjs.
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

const errorBox = (page) => page.getByTestId('error-box');

// Waits until the page's two image codes were asked for and nothing is busy.
async function waitForStart(page) {
  await page.locator('img[alt="验证码"]').waitFor();
  const asked = () => page.evaluate(() =>
    JSON.parse(sessionStorage.getItem('standin.calls') ?? '[]').filter((c) => c.cmd === 'get_verification_code').length);
  await until(async () => (await asked()) === 2 && !(await page.locator('button[type="submit"]').isDisabled()), 'start-up');
}

const optionalUpdate = JSON.stringify({
  needs_update: true, force_update: false, latest_version: '0.2.0', update_message: '新版本带来更快的连接速度',
  release_notes: '1. 优化节点选择\n2. 修复断线重连问题\n3. 界面细节调整', download_url: 'https://dl.zarvik.com/zarvik-0.2.0.dmg',
  min_version: '0.0.1', enable_purchase: true, platform: 'windows', current_version: '0.0.1',
});
const forcedUpdate = JSON.stringify({
  needs_update: false, force_update: true, latest_version: '1.0.0', update_message: '此版本已停止服务，请安装新版本',
  release_notes: '', download_url: 'https://dl.zarvik.com/zarvik-1.0.0.dmg',
});

test('an optional update can be postponed; its download opens the address', async () => {
  const { page, calls } = await openPage(harness, { check_version: { ok: optionalUpdate } });
  const dialog = page.getByTestId('update-dialog');
  await dialog.waitFor();
  await waitForStart(page);
  assert.equal(await dialog.locator('h2').textContent(), '发现新版本');
  assert.equal(await dialog.locator('.version-box').textContent(), '最新版本0.2.0');
  assert.equal(await dialog.locator('.release-notes').textContent(), '1. 优化节点选择\n2. 修复断线重连问题\n3. 界面细节调整');
  assert.equal(await dialog.getByText('当前版本过低，必须更新才能继续使用').count(), 0);
  await screenshot(page, 'ui-update-optional.png');
  await dialog.getByText('立即下载').click();
  await until(async () => (await calls()).some((c) => c.cmd === 'open_url'), 'open_url');
  assert.deepEqual((await calls()).find((c) => c.cmd === 'open_url').args, { url: 'https://dl.zarvik.com/zarvik-0.2.0.dmg' });
  assert.equal(await dialog.count(), 1, 'the dialog stays after a download');
  await dialog.getByText('稍后更新').click();
  assert.equal(await dialog.count(), 0);
  await page.close();
});

test('an optional update is also closed by its × button', async () => {
  const { page } = await openPage(harness, { check_version: { ok: optionalUpdate } });
  await page.getByTestId('update-dialog').waitFor();
  await page.locator('.dialog-close').click();
  assert.equal(await page.getByTestId('update-dialog').count(), 0);
  await page.close();
});

test('a forced update cannot be dismissed and blocks the page', async () => {
  const { page, calls } = await openPage(harness, { check_version: { ok: forcedUpdate } });
  const dialog = page.getByTestId('update-dialog');
  await dialog.waitFor();
  await waitForStart(page);
  assert.equal(await dialog.locator('h2').textContent(), '强制更新');
  assert.equal(await dialog.getByText('稍后更新').count(), 0);
  assert.equal(await page.locator('.dialog-close').count(), 0);
  assert.equal(await dialog.getByText('版本详情').count(), 0);
  assert.equal(await dialog.getByText('当前版本过低，必须更新才能继续使用').count(), 1);
  await screenshot(page, 'ui-update-forced.png');
  await page.keyboard.press('Escape');
  await page.mouse.click(10, 10);
  assert.equal(await dialog.count(), 1);
  // The overlay takes the clicks meant for the page behind it.
  await assert.rejects(page.locator('#email').click({ timeout: 500 }));
  await dialog.getByText('立即下载').click();
  await dialog.getByText('立即下载').click();
  await until(async () => (await calls()).filter((c) => c.cmd === 'open_url').length === 2, 'two open_url calls');
  await page.close();
});

test('an update check that fails shows no dialog', async () => {
  const { page, consoleLines } = await openPage(harness, { check_version: { error: '检查版本失败: RPC error: boom' } });
  await waitForStart(page);
  await until(async () => consoleLines.some((l) => l.startsWith('检查版本更新失败:')), 'the console line');
  assert.equal(await page.getByTestId('update-dialog').count(), 0);
  assert.equal(await errorBox(page).count(), 0);
  await page.close();
});
