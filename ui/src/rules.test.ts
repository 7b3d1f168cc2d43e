// The interface's pure rules, as tables of cases.
import { describe, expect, it } from 'vitest';
import { captchaImageSource } from './captcha';
import { isValidEmail, isValidPassword } from './credentials';
import { errorText } from './errorText';
import { checkRegister, checkSendCode, checkSignIn } from './loginChecks';
import { platformFromUserAgent } from './platform';
import { isUnauthorizedError } from './unauthorized';
import { offerFromVerdict } from './versionCheck';

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['backend message after RPC error', '登录失败: RPC error: 验证码错误', '验证码错误'],
    ['only the rest of that line', '注册失败: RPC error: 邮箱已注册\nstack', '邮箱已注册'],
    ['first RPC error that has text', 'RPC error: \nx RPC error: second', 'second'],
    ['quoted message', 'Err { code: 1, message: "token expired" }', 'token expired'],
    ['first quoted message', 'message: "a" message: "b"', 'a'],
    ['empty quotes do not count', 'message: "" tail', 'message: "" tail'],
    ['RPC error wins over a quoted message', 'message: "x" RPC error: y', 'y'],
    ['plain text unchanged', '网络错误', '网络错误'],
    ['error object message', new Error('发送失败: RPC error: 太频繁'), '太频繁'],
    ['object with text message', { message: 'boom' }, 'boom'],
    ['object with non-text message', { message: 3 }, '操作失败'],
    ['number', 42, '操作失败'],
    ['empty text', '', '操作失败'],
    ['null', null, '操作失败'],
    ['RPC error with nothing after it', 'RPC error: ', 'RPC error: '],
  ])('%s', (_name, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});

describe('unauthorized markers', () => {
  it.each<[unknown, boolean]>([
    ['获取用户信息失败: UNAUTHORIZED', true],
    ['request unauthorized by server', true],
    ['authorization header required', true],
    ['Unauthorized', false],
    ['Authorization header required', false],
    [new Error('UNAUTHORIZED'), false],
    [{ message: 'unauthorized' }, false],
    [undefined, false],
  ])('%j → %s', (error, expected) => {
    expect(isUnauthorizedError(error)).toBe(expected);
  });
});

describe('e-mail rule', () => {
  it.each<[string, boolean]>([
    ['user@example.com', true],
    ['a.b-c_d@mail.example.cn', true],
    ['A1@B2.IO', true],
    ['user@example.c', false],
    ['user@example.c0', false],
    ['user@example.com1', false],
    ['user@example', false],
    ['@example.com', false],
    ['user@.com', false],
    ['user@..com', true], // the rule is as loose as that
    ['user+tag@example.com', false],
    ['us er@example.com', false],
    ['user@example.com ', false],
    ['用户@example.com', false],
    ['', false],
  ])('%j → %s', (email, expected) => {
    expect(isValidEmail(email)).toBe(expected);
  });
});

describe('password rule', () => {
  it.each<[string, boolean]>([
    ['12345', false],
    ['123456', true],
    ['123456789012', true],
    ['1234567890123', false],
    ['密码密码密码', true],
    ['😀😀😀', true], // three emoji are six UTF-16 code units
  ])('%j → %s', (password, expected) => {
    expect(isValidPassword(password)).toBe(expected);
  });
});

describe('platform detection', () => {
  it.each<[string, string]>([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'macos'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', 'ios'],
    ['Mozilla/5.0 (Linux; Android 14)', 'android'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'windows'],
    ['darwin', 'windows'], // "darWIN"
    ['', 'windows'],
  ])('%j → %s', (ua, expected) => {
    expect(platformFromUserAgent(ua)).toBe(expected);
  });
});

describe('captcha image source', () => {
  it.each<[string, string]>([
    ['iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['data:image/gif;base64,R0lG', 'data:image/gif;base64,R0lG'],
    ['https://evil.example/x.png', 'data:image/png;base64,https://evil.example/x.png'],
    ['DATA:IMAGE/png;base64,x', 'data:image/png;base64,DATA:IMAGE/png;base64,x'],
  ])('%j', (image, expected) => {
    expect(captchaImageSource(image)).toBe(expected);
  });
});

describe('form checks in their order', () => {
  const signIn = { email: 'a@b.cn', password: '123456', captchaCode: 'x1', hasCaptcha: true };
  it.each<[string, Partial<typeof signIn>, string | null]>([
    ['all good', {}, null],
    ['empty e-mail before the e-mail rule', { email: '' }, '请填写完整信息'],
    ['empty password', { password: '' }, '请填写完整信息'],
    ['empty image code before the missing captcha', { captchaCode: '', hasCaptcha: false }, '请填写完整信息'],
    ['bad e-mail before a bad password', { email: 'a@b.c', password: '1' }, '请输入正确的邮箱地址'],
    ['bad password before the missing captcha', { password: '12345', hasCaptcha: false }, '密码长度需为6-12位'],
    ['no captcha', { hasCaptcha: false }, '请先获取图片验证码'],
  ])('sign-in: %s', (_n, change, expected) => {
    expect(checkSignIn({ ...signIn, ...change })).toBe(expected);
  });

  const send = { email: 'a@b.cn', captchaCode: 'x1', hasCaptcha: true };
  it.each<[string, Partial<typeof send>, string | null]>([
    ['all good', {}, null],
    ['empty e-mail', { email: '', hasCaptcha: false }, '请输入邮箱地址'],
    ['bad e-mail', { email: 'a@b', hasCaptcha: false }, '请输入正确的邮箱地址'],
    ['no captcha before empty image code', { hasCaptcha: false, captchaCode: '' }, '请先获取图片验证码'],
    ['empty image code', { captchaCode: '' }, '请输入图片验证码'],
  ])('send code: %s', (_n, change, expected) => {
    expect(checkSendCode({ ...send, ...change })).toBe(expected);
  });

  const reg = { email: 'a@b.cn', password: '123456', confirmation: '123456', emailCode: '9999', codeSent: true };
  it.each<[string, Partial<typeof reg>, string | null]>([
    ['all good', {}, null],
    ['empty confirmation', { confirmation: '' }, '请填写完整信息'],
    ['empty e-mail code before the sent flag', { emailCode: '', codeSent: false }, '请填写完整信息'],
    ['bad e-mail', { email: 'x', password: '1' }, '请输入正确的邮箱地址'],
    ['bad password before a mismatch', { password: '1234567890123', confirmation: 'x' }, '密码长度需为6-12位'],
    ['mismatch before the sent flag', { confirmation: '1234567', codeSent: false }, '两次输入的密码不一致'],
    ['no code sent', { codeSent: false }, '请先发送邮箱验证码'],
  ])('register: %s', (_n, change, expected) => {
    expect(checkRegister({ ...reg, ...change })).toBe(expected);
  });
});

describe('update offer from a version verdict', () => {
  const full = { latest_version: '1.0.0', update_message: 'm', download_url: 'https://d/x', release_notes: 'n' };
  const offer = (forceUpdate: boolean) => ({
    forceUpdate, updateMessage: 'm', downloadUrl: 'https://d/x', releaseNotes: 'n', latestVersion: '1.0.0',
  });
  it.each<[string, Record<string, unknown>, ReturnType<typeof offer> | null]>([
    ['no update', { ...full, needs_update: false, force_update: false }, null],
    ['optional', { ...full, needs_update: true, force_update: false }, offer(false)],
    ['forced without needs_update', { ...full, needs_update: false, force_update: true }, offer(true)],
    ['truthy non-booleans do not count', { ...full, needs_update: 'yes', force_update: 1 }, null],
  ])('%s', (_n, verdict, expected) => {
    expect(offerFromVerdict(verdict)).toEqual(expected);
  });

  it('reads missing texts as empty', () => {
    expect(offerFromVerdict({ needs_update: true })).toEqual({
      forceUpdate: false, updateMessage: '', downloadUrl: '', releaseNotes: '', latestVersion: '',
    });
  });
});
