// Loads the built interface in a real headless Chromium, served from
// 127.0.0.1 with the same MIME rules the desktop host uses, and checks that
// the page renders and reaches the native side through the injected bridge.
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

test('the built page renders its root and loads its module script', async () => {
  const { page, pageErrors, commands } = await openPage(harness);
  const heading = page.locator('[data-testid="login-page"] h1');
  await heading.waitFor({ timeout: 10000 });
  assert.equal(await heading.textContent(), 'Zarvik加速器');
  await until(async () => (await commands()).length >= 4, 'the start-up calls');
  assert.deepEqual(pageErrors, []);
  await screenshot(page, 'ui-chromium.png');
  await page.close();
});
