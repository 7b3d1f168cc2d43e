// The sign-in page, the root and the update dialog in a real Chromium
// against the built interface, with the stand-in bridge of harness.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { nativeReplies, openPage, screenshot, startHarness, until } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const LOGIN_TOKEN = 'jwt-from-login-7f3a';
const REGISTER_TOKEN = 'jwt-from-register-91c2';
const USER_TOKEN = 'user-tunnel-token-55d1';
const PASSWORD = 'Pw-s3cret9';
const EMAIL_CODE = '482913';

const loginPage = (page) => page.getByTestId('login-page');
const homePage = (page) => page.getByTestId('home-page');
const errorBox = (page) => page.getByTestId('error-box');
const submit = (page) => page.locator('button[type="submit"]');
const sendButton = (page) => page.locator('button.send-code');
const storedJwt = (page) => page.evaluate(() => localStorage.getItem('jwt'));

// Waits until captcha "cap-<n>" is held: n image codes were asked for and
// nothing is busy any more (the stand-in answers at once).
async function waitForCaptcha(page, n) {
  await page.locator('img[alt="验证码"]').waitFor();
  if (!n) return;
  const asked = () => page.evaluate(() =>
    JSON.parse(sessionStorage.getItem('standin.calls') ?? '[]').filter((c) => c.cmd === 'get_verification_code').length);
  await until(async () => (await asked()) === n && !(await submit(page).isDisabled()), `captcha cap-${n}`);
}

async function fillSignIn(page, { email = 'user@zarvik.cn', password = PASSWORD, captcha = '7K3Q' } = {}) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.fill('#captcha', captcha);
}

function assertNoSecrets(lines, secrets) {
  const all = lines.join('\n');
  for (const secret of secrets) assert.ok(!all.includes(secret), `console carries ${secret}`);
}

test('a fresh page sends its start-up calls in order and shows the support link', async () => {
  const { page, calls, pageErrors } = await openPage(harness);
  await waitForCaptcha(page);
  await until(async () => (await calls()).length >= 4, 'four start-up calls');
  const sent = await calls();
  assert.deepEqual(sent.map((c) => c.cmd), ['get_app_info', 'get_verification_code', 'check_version', 'get_verification_code']);
  assert.deepEqual(sent[2].args, { params: { platform: 'windows', current_version: '0.0.1' } });
  const link = page.locator('.support-line a');
  assert.equal(await link.getAttribute('href'), 'mailto:support@zarvik.com');
  assert.equal(await link.textContent(), 'support@zarvik.com');
  assert.equal(await page.locator('.support-line').textContent(), '忘记密码？请联系客服：support@zarvik.com');
  assert.match(await page.locator('img[alt="验证码"]').getAttribute('src'), /^data:image\//);
  assert.equal(await page.locator('img[alt="验证码"]').getAttribute('title'), '点击图片刷新验证码');
  assert.deepEqual(pageErrors, []);
  await screenshot(page, 'ui-login.png');
  await page.close();
});

test('a bare base64 captcha is shown as a PNG data URL', async () => {
  const { page } = await openPage(harness, {
    get_verification_code: { ok: '{"captcha_id":"c1","captcha_image":"iVBORw0KGgo=","expires_in":300}' },
  });
  await waitForCaptcha(page);
  assert.equal(await page.locator('img[alt="验证码"]').getAttribute('src'), 'data:image/png;base64,iVBORw0KGgo=');
  await page.close();
});

test('sign-in shows home and stores the token; a reload restores it; unload sends cleanup_on_exit', async () => {
  const { page, calls, consoleLines } = await openPage(harness);
  await waitForCaptcha(page, 2);
  await fillSignIn(page);
  await page.press('#captcha', 'Enter');
  await homePage(page).waitFor();
  assert.equal(await storedJwt(page), LOGIN_TOKEN);
  const sent = await calls();
  const login = sent.find((c) => c.cmd === 'login');
  assert.deepEqual(login.args, { params: { email: 'user@zarvik.cn', password: PASSWORD, captcha_id: 'cap-2', captcha_code: '7K3Q' } });
  const afterLogin = sent.slice(sent.indexOf(login) + 1).map((c) => c.cmd);
  assert.deepEqual(afterLogin.slice(0, 1), ['set_jwt_token']);
  assert.deepEqual(sent[sent.indexOf(login) + 1].args, { token: LOGIN_TOKEN });
  assert.deepEqual(sent.find((c) => c.cmd === 'get_user_info').args, { jwtToken: LOGIN_TOKEN });

  const before = sent.length;
  await page.reload();
  await homePage(page).waitFor();
  const again = (await calls()).slice(before);
  // The old page's two exit hooks, then the new page's start: the sign-in
  // page's calls and the token handed back, then the home page.
  assert.deepEqual(again.slice(0, 2).map((c) => c.cmd), ['cleanup_on_exit', 'cleanup_on_exit']);
  const sync = again.find((c) => c.cmd === 'set_jwt_token');
  assert.deepEqual(sync.args, { token: LOGIN_TOKEN });
  assert.ok(again.some((c) => c.cmd === 'get_user_info'));
  assert.equal(await page.getByTestId('account-email').textContent(), 'user@zarvik.cn');
  assertNoSecrets(consoleLines, [LOGIN_TOKEN, USER_TOKEN, PASSWORD]);
  await page.close();
});

test('an unauthorized error returns to the sign-in page and removes the token', async () => {
  const { page, calls } = await openPage(harness, {
    get_user_info: [{ ok: nativeReplies.get_user_info.ok }, { error: '获取用户信息失败: RPC error: UNAUTHORIZED' }],
  });
  await waitForCaptcha(page, 2);
  await fillSignIn(page);
  await submit(page).click();
  await homePage(page).waitFor();
  await page.reload(); // the restored home page's get_user_info is refused
  await loginPage(page).waitFor();
  await until(async () => (await storedJwt(page)) === null, 'the token removed');
  await until(async () => (await calls()).filter((c) => c.cmd === 'set_jwt_token' && c.args.token === null).length === 2,
    'set_jwt_token null from the client and from the root');
  await page.close();
});

test('log-out drops the token, tells the native side and shows the sign-in page again', async () => {
  const { page, calls } = await openPage(harness);
  await waitForCaptcha(page, 2);
  await fillSignIn(page);
  await submit(page).click();
  await homePage(page).waitFor();
  const before = (await calls()).length;
  await page.getByRole('button', { name: '退出登录' }).click();
  await loginPage(page).waitFor();
  assert.equal(await storedJwt(page), null);
  const after = (await calls()).slice(before).map((c) => [c.cmd, c.args]);
  // set_jwt_token with no token, then the fresh sign-in page's start-up calls.
  assert.deepEqual(after[0], ['set_jwt_token', { token: null }]);
  assert.ok(!after.some(([cmd]) => cmd === 'vpn_disconnect' || cmd === 'cleanup_on_exit'), 'the tunnel is left alone');
  await page.close();
});

test('registration: e-mail code, a new captcha 1000 ms later, then home', async () => {
  const { page, calls, consoleLines } = await openPage(harness, {}, { clock: true });
  await waitForCaptcha(page, 2);
  await page.getByRole('tab', { name: '注册' }).click();
  await waitForCaptcha(page, 3);
  assert.equal(await sendButton(page).textContent(), '发送验证码');
  assert.equal(await sendButton(page).isDisabled(), true);
  assert.equal(await page.locator('#email-code').isDisabled(), true);
  await page.fill('#email', 'new@zarvik.cn');
  await page.fill('#password', PASSWORD);
  await page.fill('#confirmation', PASSWORD);
  await page.fill('#captcha', 'M9XD');
  await screenshot(page, 'ui-register.png');
  await page.clock.pauseAt(Date.now() + 60_000);
  await sendButton(page).click();
  await page.getByText('验证码已发送到您的邮箱，请查收').waitFor();
  assert.equal(await sendButton(page).textContent(), '已发送');
  assert.equal(await sendButton(page).isDisabled(), true);
  const sent = await calls();
  assert.deepEqual(sent.find((c) => c.cmd === 'send_email_verification').args,
    { params: { email: 'new@zarvik.cn', captcha_id: 'cap-3', captcha_code: 'M9XD' } });
  const captchas = () => calls().then((all) => all.filter((c) => c.cmd === 'get_verification_code').length);
  assert.equal(await captchas(), 3);
  await page.clock.runFor(999);
  assert.equal(await captchas(), 3);
  await page.clock.runFor(1);
  await until(async () => (await captchas()) === 4, 'the new captcha');
  assert.equal(await page.locator('#captcha').inputValue(), 'M9XD', 'a new image leaves the typed code');
  await page.fill('#email-code', EMAIL_CODE);
  await screenshot(page, 'ui-register-sent.png');
  await submit(page).click();
  await homePage(page).waitFor();
  const register = (await calls()).find((c) => c.cmd === 'register');
  assert.deepEqual(register.args, { params: { email: 'new@zarvik.cn', password: PASSWORD, verify_code: EMAIL_CODE } });
  assert.equal(await storedJwt(page), REGISTER_TOKEN);
  assertNoSecrets(consoleLines, [REGISTER_TOKEN, USER_TOKEN, PASSWORD, EMAIL_CODE]);
  await page.close();
});

test('an invitation code is sent as typed', async () => {
  const { page, calls } = await openPage(harness);
  await page.getByRole('tab', { name: '注册' }).click();
  await waitForCaptcha(page, 3);
  await fillSignIn(page, { email: 'new@zarvik.cn' });
  await page.fill('#confirmation', PASSWORD);
  await page.fill('#invite', ' INV 01');
  await sendButton(page).click();
  await page.getByRole('button', { name: '已发送' }).waitFor();
  await page.fill('#email-code', EMAIL_CODE);
  await page.press('#email-code', 'Enter');
  await homePage(page).waitFor();
  const register = (await calls()).find((c) => c.cmd === 'register');
  assert.equal(register.args.params.invite_code, ' INV 01');
  await page.close();
});

test('switching tabs clears the codes and the error, keeps e-mail and password', async () => {
  const { page, calls } = await openPage(harness);
  await waitForCaptcha(page, 2);
  await fillSignIn(page, { password: '123' });
  await submit(page).click();
  assert.equal(await errorBox(page).textContent(), '密码长度需为6-12位');
  await page.getByRole('tab', { name: '登录' }).click(); // the active tab: nothing changes
  assert.equal(await errorBox(page).count(), 1);
  await page.getByRole('tab', { name: '注册' }).click();
  await until(async () => (await errorBox(page).count()) === 0, 'the error cleared');
  assert.equal(await page.locator('#captcha').inputValue(), '');
  assert.equal(await page.locator('#email').inputValue(), 'user@zarvik.cn');
  assert.equal(await page.locator('#password').inputValue(), '123');
  await until(async () => (await calls()).filter((c) => c.cmd === 'get_verification_code').length === 3, 'a new captcha');
  await page.close();
});

// Each row: the replies changed, what is typed, the button pressed, the text.
const signInRows = [
  ['nothing typed', {}, { email: '', password: '', captcha: '' }, '请填写完整信息'],
  ['bad e-mail', {}, { email: 'user@zarvik.c' }, '请输入正确的邮箱地址'],
  ['e-mail ending in a digit', {}, { email: 'user@zarvik.c1' }, '请输入正确的邮箱地址'],
  ['5 characters', {}, { password: '12345' }, '密码长度需为6-12位'],
  ['13 characters', {}, { password: '1234567890123' }, '密码长度需为6-12位'],
  ['no captcha', { get_verification_code: { error: '获取验证码失败: RPC error: 服务繁忙' } }, {}, '请先获取图片验证码'],
  ['success with an empty token', { login: { ok: '{"success":true,"token":""}' } }, {}, '登录失败'],
  ['success false', { login: { ok: '{"success":false,"message":"x"}' } }, {}, '登录失败'],
  ['backend message', { login: { error: '登录失败: RPC error: 验证码错误' } }, {}, '验证码错误'],
];

for (const [name, replies, typed, expected] of signInRows) {
  test(`sign-in error: ${name}`, async () => {
    const { page } = await openPage(harness, replies);
    if (!replies.get_verification_code) await waitForCaptcha(page, 2);
    else await errorBox(page).waitFor();
    await fillSignIn(page, typed);
    await submit(page).click();
    await until(async () => (await errorBox(page).count()) === 1 && (await errorBox(page).textContent()) === expected,
      `error box "${expected}"`);
    assert.equal(await loginPage(page).count(), 1);
    await page.close();
  });
}

const registerRows = [
  // [name, replies, typed, action: 'send', 'submit' (after a code was sent) or 'submit-unsent', expected]
  // The send button stays disabled without an e-mail, an image code or a
  // captcha, so of its checks only the e-mail rule can be reached here.
  ['send: bad e-mail', {}, { email: 'a@b' }, 'send', '请输入正确的邮箱地址'],
  ['send: refused without message', { send_email_verification: { ok: '{"success":false,"message":""}' } }, {}, 'send', '发送邮箱验证码失败'],
  ['send: refused with message', { send_email_verification: { ok: '{"success":false,"message":"发送太频繁"}' } }, {}, 'send', '发送太频繁'],
  ['send: failure', { send_email_verification: { error: '发送邮箱验证码失败: RPC error: 邮箱已注册' } }, {}, 'send', '邮箱已注册'],
  ['submit: empty confirmation', {}, { confirmation: '' }, 'submit', '请填写完整信息'],
  ['submit: bad e-mail', {}, { email: 'a@b.c' }, 'submit', '请输入正确的邮箱地址'],
  ['submit: short password', {}, { password: '12345', confirmation: '12345' }, 'submit', '密码长度需为6-12位'],
  ['submit: mismatch', {}, { confirmation: 'other-pw1' }, 'submit', '两次输入的密码不一致'],
  ['submit: no code sent', {}, {}, 'submit-unsent', '请先发送邮箱验证码'],
  ['submit: refused without message', { register: { ok: '{"success":false,"message":""}' } }, {}, 'submit', '注册失败'],
  ['submit: refused with message', { register: { ok: '{"success":false,"message":"邀请码无效"}' } }, {}, 'submit', '邀请码无效'],
  ['submit: failure', { register: { error: '注册失败: RPC error: 验证码已过期' } }, {}, 'submit', '验证码已过期'],
];

for (const [name, replies, typed, action, expected] of registerRows) {
  test(`registration error: ${name}`, async () => {
    const { page } = await openPage(harness, replies);
    await page.getByRole('tab', { name: '注册' }).click();
    if (!replies.get_verification_code) await waitForCaptcha(page, 3);
    else await errorBox(page).waitFor();
    const valid = { email: 'new@zarvik.cn', password: PASSWORD, confirmation: PASSWORD, captcha: 'M9XD' };
    const fill = async (form) => {
      await fillSignIn(page, form);
      await page.fill('#confirmation', form.confirmation);
    };
    if (action === 'send') {
      await fill({ ...valid, ...typed });
      await sendButton(page).click();
    } else {
      await fill(valid);
      if (action === 'submit') {
        await sendButton(page).click();
        await page.getByRole('button', { name: '已发送' }).waitFor();
      } else {
        await page.locator('#email-code').evaluate((i) => (i.disabled = false));
      }
      await page.fill('#email-code', EMAIL_CODE);
      await fill({ ...valid, ...typed }); // the form as the row has it when submitted
      await submit(page).click();
    }
    await until(async () => (await errorBox(page).count()) === 1 && (await errorBox(page).textContent()) === expected,
      `error box "${expected}"`);
    await page.close();
  });
}
