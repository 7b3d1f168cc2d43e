// Shared by the browser tests: serves the built dist/ from 127.0.0.1 with the
// desktop host's MIME rules, launches Debian's chromium, and opens pages with
// a stand-in of the native bridge that answers like the desktop side and
// records every call in session storage (so the record survives a reload).
import { createServer } from 'node:http';
import { readFile, mkdir, access } from 'node:fs/promises';
import { constants } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../../dist');
export const artifacts = process.env.ARTIFACTS_DIR ?? path.resolve(here, '../../../artifacts');

const mime = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

async function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      try {
        await access(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium found: set CHROMIUM_PATH or put chromium on PATH');
}

export async function startHarness() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let name = decodeURIComponent(url.pathname);
    if (name === '/' || name === '') name = '/index.html';
    const file = path.join(dist, path.normalize(name));
    if (!file.startsWith(dist + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': mime[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: await findChromium(), headless: true, args, timeout: 30000 });
  return {
    origin,
    browser,
    async stop() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A captcha picture as the backend might send it (an SVG data URL, which
// the page uses unchanged).
const captchaSvg = (text) =>
  'data:image/svg+xml;base64,' +
  Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="110" height="38"><rect width="110" height="38" fill="#eef2ff"/>` +
      `<path d="M0 26 Q30 6 60 22 T110 14" stroke="#94a3b8" fill="none"/>` +
      `<text x="55" y="26" font-family="monospace" font-size="20" font-weight="bold" fill="#1e3a8a" text-anchor="middle" letter-spacing="4">${text}</text></svg>`,
  ).toString('base64');

// Replies of the native side, as texts. A reply is { ok } or { error }, or a
// list of those used one after the other (the last one repeats).
export const nativeReplies = {
  get_app_info: { ok: '{"app_name":"Zarvik加速器","app_version":"0.0.1","customer_service_email":"support@zarvik.com","customer_service_url":"https://help.zarvik.com/"}' },
  check_version: { ok: '{"current_version":"0.0.1","download_url":"","enable_purchase":true,"force_update":false,"latest_version":"0.0.1","min_version":"0.0.1","needs_update":false,"platform":"windows","release_notes":"","update_message":""}' },
  set_jwt_token: { ok: 'JWT token set' },
  send_email_verification: { ok: '{"expires_in":300,"message":"验证码已发送","success":true}' },
  login: { ok: '{"message":"登录成功","success":true,"token":"jwt-from-login-7f3a"}' },
  register: { ok: '{"message":"注册成功","success":true,"token":"jwt-from-register-91c2"}' },
  get_user_info: { ok: '{"email":"user@zarvik.cn","expire_at":"","is_active":true,"remaining_traffic":0,"token":"user-tunnel-token-55d1","total_traffic":0,"used_traffic":0}' },
  open_url: { ok: 'URL opened' },
  cleanup_on_exit: { ok: '清理完成' },
};

// Installed before the page's scripts. get_verification_code answers with
// captcha "cap-1", "cap-2", ... unless a reply for it is given.
function standInBridge({ replies, captchas }) {
  let captchaCount = 0;
  const record = (cmd, args) => {
    const calls = JSON.parse(sessionStorage.getItem('standin.calls') ?? '[]');
    calls.push({ cmd, args });
    sessionStorage.setItem('standin.calls', JSON.stringify(calls));
  };
  const answer = (cmd) => {
    if (cmd === 'get_verification_code' && !replies[cmd]) {
      captchaCount += 1;
      const image = captchas[(captchaCount - 1) % captchas.length];
      return { ok: JSON.stringify({ captcha_id: `cap-${captchaCount}`, captcha_image: image, expires_in: 300 }) };
    }
    const reply = replies[cmd];
    if (!reply) return { error: `Command ${cmd} not found` };
    if (!Array.isArray(reply)) return reply;
    // Where a list of replies stands is kept across reloads, like the calls.
    const used = JSON.parse(sessionStorage.getItem('standin.used') ?? '{}');
    const i = Math.min(used[cmd] ?? 0, reply.length - 1);
    used[cmd] = i + 1;
    sessionStorage.setItem('standin.used', JSON.stringify(used));
    return reply[i];
  };
  window.__ZARVIK_IPC__ = Object.freeze({
    invoke(cmd, args) {
      record(cmd, JSON.parse(JSON.stringify(args)));
      const reply = answer(cmd);
      return 'error' in reply ? Promise.reject(reply.error) : Promise.resolve(reply.ok);
    },
  });
}

// Opens a 400×700 page with the stand-in bridge; `replies` replaces some of
// the native replies. Console messages and page errors are collected.
export async function openPage(harness, replies = {}, { clock = false } = {}) {
  const page = await harness.browser.newPage({ viewport: { width: 400, height: 700 } });
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', async (msg) => {
    consoleLines.push(msg.text());
    for (const arg of msg.args()) {
      try {
        consoleLines.push(JSON.stringify(await arg.jsonValue()));
      } catch {
        // a value that cannot leave the page
      }
    }
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.addInitScript(standInBridge, {
    replies: { ...nativeReplies, ...replies },
    captchas: [captchaSvg('7K3Q'), captchaSvg('M9XD'), captchaSvg('4RTW')],
  });
  if (clock) await page.clock.install();
  await page.goto(`${harness.origin}/`, { timeout: 15000 });
  return {
    page,
    consoleLines,
    pageErrors,
    calls: () => page.evaluate(() => JSON.parse(sessionStorage.getItem('standin.calls') ?? '[]')),
    commands: async () => (await page.evaluate(() => JSON.parse(sessionStorage.getItem('standin.calls') ?? '[]'))).map((c) => c.cmd),
  };
}

export async function screenshot(page, name) {
  await mkdir(artifacts, { recursive: true });
  // The pointer leaves the last clicked control, so no hover look, and
  // transitions are run to their end: the picture shows the settled state.
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(artifacts, name), animations: 'disabled' });
}

// Waits until `predicate` (run in node) holds, polling; fails after 5 s.
export async function until(predicate, what) {
  for (let i = 0; i < 100; i++) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}
