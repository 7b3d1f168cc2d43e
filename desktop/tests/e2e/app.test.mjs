// The whole application as a user meets it, in its real window: the real
// zarvik driven through WebKitGTK's WebDriver (WebKitWebDriver), the real
// backend-stub over HTTPS, the real torva-client started by vpn_connect, the
// real tunnel-server and a local HTTP server as the destination.
//
// Run by scripts/test-desktop.sh e2e, which provides the display (Xvfb), a
// D-Bus session and throwaway XDG folders. Environment: ZARVIK_BIN_DIR (the
// build's bin/), ARTIFACTS_DIR (screenshots), REPO_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, mkdir, readFile, rm, writeFile, access } from 'node:fs/promises';
import { createServer } from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { Builder, By } from 'selenium-webdriver';

const run = promisify(execFile);
const binDir = process.env.ZARVIK_BIN_DIR;
const repo = process.env.REPO_DIR;
const artifacts = process.env.ARTIFACTS_DIR ?? path.join(repo, 'artifacts');

const EMAIL = 'e2e-user@zarvik.test';
const PASSWORD = 'E2e-passw0rd';
const CAPTCHA = 'K7QD';
const TUNNEL_TOKEN = randomBytes(16).toString('hex');
const GB = 1073741824;
const SOCKS_PORT = 5080;
const EXPIRE_AT = '2099-06-30 12:00:00.250+08:00';
const pad2 = (n) => String(n).padStart(2, '0');
const expiryDate = (() => {
  const d = new Date(Date.UTC(2099, 5, 30, 4, 0, 0, 250)); // shown in local time, as the app's zone
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
})();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value; fails after `ms`.
async function waitFor(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(200);
  }
}

// Starts a program and resolves once a line of its output matches `ready`.
function startProgram(cmd, args, ready, env = process.env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const onData = (d) => {
    out += d;
  };
  child.stdout.on('data', onData);
  child.stderr.on('data', onData);
  const match = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} not ready within 15 s:\n${out}`)), 15000);
    const check = () => {
      const m = ready.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('exit', (code) => reject(new Error(`${cmd} exited (${code}):\n${out}`)));
  });
  return { child, match, output: () => out };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// True when nothing can listen on the port any more than before: a bind
// succeeds.
function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

async function processes() {
  const { stdout } = await run('ps', ['-eo', 'pid=,ppid=,stat=,comm=']);
  return stdout
    .trim()
    .split('\n')
    .map((l) => l.trim().split(/\s+/))
    .map(([pid, ppid, stat, comm]) => ({ pid: Number(pid), ppid: Number(ppid), zombie: stat.startsWith('Z'), comm }));
}

const childrenOf = async (ppid, comm) =>
  (await processes()).filter((p) => p.ppid === ppid && p.comm === comm && !p.zombie);

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function exists(file) {
  try {
    await access(file);
    return true;
  } catch {
    return false;
  }
}

test('sign in, connect through the tunnel, disconnect, profile, log out, restart, refused token', async (t) => {
  assert.ok(binDir && repo, 'ZARVIK_BIN_DIR and REPO_DIR must be set');
  // The app's SOCKS port is fixed; something else holding it would only
  // show up later as a refused connect.
  assert.ok(await portFree(SOCKS_PORT), `port ${SOCKS_PORT} is taken by another program`);
  const work = await mkdtemp(path.join(os.tmpdir(), 'zarvik-e2e-'));
  const cleanups = [];
  t.after(async () => {
    for (const c of cleanups.reverse()) await c().catch(() => {});
    await rm(work, { recursive: true, force: true });
  });
  const stop = (child) => cleanups.push(async () => child.exitCode === null && child.kill('SIGKILL'));

  // --- the peers ---------------------------------------------------------------
  const payload = randomBytes(256 * 1024);
  const http = createServer((req, res) => {
    if (req.url !== '/file.bin') return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
    res.end(payload);
  });
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
  cleanups.push(() => new Promise((r) => http.close(r)));
  const httpPort = http.address().port;

  const serverConfig = path.join(work, 'tunnel-server.json');
  await writeFile(
    serverConfig,
    JSON.stringify({ listen: '127.0.0.1:0', transport: 'tcp', tokens: [TUNNEL_TOKEN], log_level: 'debug' }),
  );
  const tunnel = startProgram(path.join(binDir, 'tunnel-server'), ['-config', serverConfig], /listening on 127\.0\.0\.1:(\d+)/);
  stop(tunnel.child);
  const tunnelPort = Number((await tunnel.match)[1]);

  const certs = path.join(work, 'certs');
  await run('bash', [path.join(repo, 'backend-stub/make-certs.sh'), certs]);
  const ca = await readFile(path.join(certs, 'ca.pem'));
  const stub = startProgram(
    'python3',
    [path.join(repo, 'backend-stub/backend_stub.py'), '--port', '0', '--cert', path.join(certs, 'server.pem'),
      '--key', path.join(certs, 'server.key'), '--user', `${EMAIL}:${PASSWORD}`, '--captcha-code', CAPTCHA],
    /listening on 127\.0\.0\.1:(\d+)/,
  );
  stop(stub.child);
  const stubPort = Number((await stub.match)[1]);
  const control = (method, params = {}) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
      const req = https.request(
        { host: '127.0.0.1', port: stubPort, path: '/api/rpc', method: 'POST', ca, headers: { 'Content-Type': 'application/json' } },
        (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve(JSON.parse(text).result));
        },
      );
      req.on('error', reject);
      req.setTimeout(10000, () => req.destroy(new Error('stub control timed out')));
      req.end(body);
    });
  await control('stub.user', {
    email: EMAIL, token: TUNNEL_TOKEN, used_traffic: 3 * GB, total_traffic: 10 * GB,
    // A blank instead of "T", a fraction and an offset, read by the page's
    // own parser in WebKit.
    expire_at: EXPIRE_AT,
  });
  await control('stub.nodes', {
    nodes: [{ group_id: 'local-1', group_name: '本地测试节点', domain: '127.0.0.1', port: tunnelPort,
      agent_protocol: 'tcp', area: '本地', score: 9.9, tags: ['测试'] }],
  });
  // This build is current: no update dialog over the pages.
  await control('stub.version', { latest_version: '0.0.1', min_version: '0.0.1' });
  // No web address: the user-centre button leads to the profile page.
  await control('stub.configs', { configs: [] });

  // --- the driver and the application -----------------------------------------
  const driverPort = await freePort();
  const driverEnv = {
    ...process.env,
    ZARVIK_ALLOW_AUTOMATION: '1',
    ZARVIK_BACKEND_URL: `https://127.0.0.1:${stubPort}`,
    ZARVIK_BACKEND_EXTRA_CA: path.join(certs, 'ca.pem'),
  };
  // The driver prints nothing when ready: its port tells.
  const driverProc = startProgram('WebKitWebDriver', [`--port=${driverPort}`], /(?!)/, driverEnv);
  driverProc.match.catch(() => {});
  stop(driverProc.child);
  await waitFor('WebKitWebDriver', async () => !(await portFree(driverPort)), 10000);

  const capabilities = {
    browserName: 'zarvik',
    'webkitgtk:browserOptions': { binary: path.join(binDir, 'zarvik'), args: ['--automation'] },
  };
  const startApp = async () => {
    const driver = await new Builder().usingServer(`http://127.0.0.1:${driverPort}`).withCapabilities(capabilities).build();
    const [app] = await waitFor('the zarvik process', () => childrenOf(driverProc.child.pid, 'zarvik'));
    return { driver, pid: app.pid };
  };
  const quitApp = async ({ driver, pid }) => {
    // Ending the session closes the window, which ends the application.
    await driver.quit().catch(() => {});
    await waitFor('zarvik to exit', () => !alive(pid) || childrenOf(driverProc.child.pid, 'zarvik').then((l) => l.length === 0), 15000);
  };

  await mkdir(artifacts, { recursive: true });
  let app = await startApp();
  cleanups.push(() => app.driver.quit());
  let driver = app.driver;
  const el = (id) => driver.findElement(By.css(`[data-testid="${id}"]`));
  const textOf = (id) =>
    driver.executeScript((testid) => document.querySelector(`[data-testid="${testid}"]`)?.textContent ?? null, id);
  const shown = (id, ms) => waitFor(id, async () => (await driver.findElements(By.css(`[data-testid="${id}"]`))).length > 0, ms);
  const textIs = (id, want, ms) => waitFor(`${id} = ${want}`, async () => (await textOf(id)) === want, ms);
  // WebKit's screenshot is the last frame it presented, which can be several
  // DOM changes behind: the page's transitions are let finish, then it is
  // given two frames (the second callback runs only after the first frame
  // with every change so far was drawn).
  const painted = () =>
    driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
      Promise.all(finite.map((a) => a.finished.catch(() => {})))
        .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`);
  const shot = async (name) => {
    // The pointer leaves the last clicked control: no hover look. The
    // driver's pointer stays where the last move left it (element clicks do
    // not move it), and a move to that same point sends nothing: two moves.
    await driver.actions().move({ x: 201, y: 29 }).move({ x: 200, y: 28 }).perform();
    await painted();
    await writeFile(path.join(artifacts, name), await driver.takeScreenshot(), 'base64');
  };

  const signIn = async () => {
    await shown('login-page');
    // The captcha image is there once its identifier is.
    await waitFor('captcha image', async () => (await driver.findElements(By.css('img[alt="验证码"]'))).length > 0);
    await driver.findElement(By.id('email')).sendKeys(EMAIL);
    await driver.findElement(By.id('password')).sendKeys(PASSWORD);
    await driver.findElement(By.id('captcha')).sendKeys(CAPTCHA);
    await driver.findElement(By.css('button[type="submit"]')).click();
    await shown('home-page');
  };

  try {
    // Sign-in page, then the home page with the account.
    await shown('login-page');
    await waitFor('captcha image', async () => (await driver.findElements(By.css('img[alt="验证码"]'))).length > 0);
    await shot('e2e-1-sign-in.png');
    await signIn();
    await textIs('account-email', EMAIL);
    assert.equal(await textOf('account-usage'), '3.00 GB / 10.00 GB');
    assert.equal(await textOf('account-percent'), '30.0%');
    assert.match(await textOf('account-expiry'), new RegExp(`^${expiryDate} \\(剩余\\d+天\\)$`));
    await shot('e2e-2-home.png');

    // The node picker: the stub's one node, chosen.
    await (await el('node-placeholder')).findElement(By.css('button')).click();
    await waitFor('picker row', async () => (await driver.findElements(By.css('[data-testid="picker-row"]'))).length === 1);
    // Loaded: the refresh button is enabled again.
    await waitFor('refresh button', async () => (await el('picker-refresh')).isEnabled());
    await shot('e2e-3-node-picker.png');
    await (await el('picker-row')).click();
    await textIs('node-name', '本地测试节点');
    assert.equal(await textOf('connect-button'), '开始连接');

    // Everything through the tunnel, so the local destination is not sent direct.
    await (await el('mode-smart2')).click();
    await (await el('connect-button')).click();
    await textIs('vpn-status', '已连接', 20000);
    assert.equal(await textOf('vpn-message'), '已连接到 本地测试节点');
    const [core] = await waitFor('torva-client under zarvik', () => childrenOf(app.pid, 'torva-client'));
    const cmdline = (await readFile(`/proc/${core.pid}/cmdline`, 'utf8')).split('\0');
    const configFile = cmdline[cmdline.indexOf('-config') + 1];
    assert.ok(await exists(configFile), `config file ${configFile}`);
    const config = JSON.parse(await readFile(configFile, 'utf8'));
    assert.equal(config.client.socks5_port, SOCKS_PORT);
    assert.equal(config.client.server_addr, `127.0.0.1:${tunnelPort}`);
    // The connect flow has ended: the button offers the disconnect.
    await textIs('connect-button', '断开连接');
    await shot('e2e-4-connected.png');

    await waitFor('SOCKS5 port', async () => !(await portFree(SOCKS_PORT)), 10000);
    const fetched = path.join(work, 'fetched.bin');
    await run(
      'curl',
      ['-sS', '--fail', '--max-time', '20', '--socks5-hostname', `127.0.0.1:${SOCKS_PORT}`,
        `http://127.0.0.1:${httpPort}/file.bin`, '-o', fetched],
      { env: { ...process.env, ALL_PROXY: '', all_proxy: '', NO_PROXY: '', no_proxy: '' }, timeout: 30000 },
    );
    assert.ok(payload.equals(await readFile(fetched)), 'the file came through byte-exact');
    assert.ok(tunnel.output().includes(`127.0.0.1:${httpPort}`), `it went through the tunnel:\n${tunnel.output()}`);

    // Disconnect: the core is gone, its configuration deleted, the port free.
    await (await el('connect-button')).click();
    await textIs('vpn-status', '未连接', 20000);
    await waitFor('torva-client to end', async () => !alive(core.pid) || (await childrenOf(app.pid, 'torva-client')).length === 0);
    assert.equal(await exists(configFile), false, 'temporary configuration deleted');
    await waitFor('port 5080 free', () => portFree(SOCKS_PORT), 5000);

    // No web address: the user centre is the profile page; copy to the clipboard.
    await (await el('user-centre')).click();
    await shown('profile-page');
    await textIs('profile-email', EMAIL);
    await (await el('copy-email')).click();
    await waitFor('check mark', async () => (await (await el('copy-email')).getAttribute('data-copied')) === 'true', 5000);
    const clipboard = await waitFor('clipboard', async () => {
      const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 });
      return stdout === EMAIL ? stdout : null;
    }, 5000);
    assert.equal(clipboard, EMAIL);
    // The application's own name and version from get_app_info, not the fallbacks.
    await textIs('profile-app-name', 'Zarvik加速器');
    await textIs('profile-app-version', '0.0.1');
    await shot('e2e-5-profile.png');
    await (await el('back')).click();
    await shown('home-page');

    // Log out: the sign-in page.
    await (await el('logout')).click();
    await shown('login-page');
    await waitFor('captcha image', async () => (await driver.findElements(By.css('img[alt="验证码"]'))).length > 0);
    await shot('e2e-6-signed-out.png');

    // Sign in again and start the application anew on the same data folder:
    // the stored sign-in shows the home page.
    await signIn();
    await textIs('account-email', EMAIL);
    // Local storage reaches the disk shortly after a write.
    await sleep(1000);
    await quitApp(app);
    app = await startApp();
    driver = app.driver;
    await shown('home-page', 20000);
    await textIs('account-email', EMAIL);
    await shot('e2e-7-restarted.png');

    // The backend ends the session: the next minute's refresh signs out.
    const { revoked } = await control('stub.revoke', { email: EMAIL });
    assert.ok(revoked >= 1);
    await shown('login-page', 75000);
    await waitFor('captcha image', async () => (await driver.findElements(By.css('img[alt="验证码"]'))).length > 0);
    assert.equal(await driver.executeScript('return localStorage.getItem("jwt")'), null);
    await shot('e2e-8-session-refused.png');
    await quitApp(app);
  } catch (e) {
    // What the window showed, and what the programs said.
    await shot('e2e-failure.png').catch(() => {});
    console.log(`--- page:\n${await driver.executeScript('return document.body.innerText').catch(() => '?')}`);
    console.log(`--- WebKitWebDriver and zarvik:\n${driverProc.output()}\n--- backend-stub:\n${stub.output()}`);
    console.log(`--- tunnel-server:\n${tunnel.output()}`);
    throw e;
  }
});
