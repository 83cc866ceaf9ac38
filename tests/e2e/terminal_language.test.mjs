// What the program prints on a terminal follows the process locale in gettext's order: Chinese
// when nothing, C/POSIX, Chinese or an unsupported language is asked for, English when English
// comes first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, makeHome, startApp } from './lib/app.mjs';
import { sessionAddress } from './lib/ui.mjs';

const skip = BIN ? false : 'QV_BIN is not set';
const HAN = /\p{Script=Han}/u;

// undefined removes the variable startApp would set.
const LOCALES = [
  ['none', { LANG: undefined }, 'zh'],
  ['LANG=C', { LANG: 'C' }, 'zh'],
  ['LANG=zh_CN.UTF-8', { LANG: 'zh_CN.UTF-8' }, 'zh'],
  ['LANG=en_US.UTF-8', { LANG: 'en_US.UTF-8' }, 'en'],
  ['LANGUAGE=en:zh over LANG=zh_CN.UTF-8', { LANG: 'zh_CN.UTF-8', LANGUAGE: 'en:zh' }, 'en'],
  ['LC_ALL=en_US.UTF-8 over LANG=zh_CN.UTF-8', { LANG: 'zh_CN.UTF-8', LC_ALL: 'en_US.UTF-8' }, 'en'],
  ['LC_MESSAGES=fr_FR.UTF-8', { LANG: undefined, LC_MESSAGES: 'fr_FR.UTF-8' }, 'zh'],
];

const HELP_FIRST = { zh: '用法: quorvane [选项]...', en: 'Usage: quorvane [OPTION]...' };
const TRY = { zh: "请运行 'quorvane --help' 查看用法。", en: "Try 'quorvane --help'." };

test('--help and a refusal in the language of the locale', { skip }, () => {
  for (const [name, locale, want] of LOCALES) {
    const home = makeHome('qv-lang-');
    try {
      const env = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), ...locale };
      const help = spawnSync(BIN, ['--help'], { env, encoding: 'utf8', timeout: 10000 });
      assert.equal(help.status, 0, name);
      assert.equal(help.stdout.split('\n')[0], HELP_FIRST[want], name);
      for (const option of ['--headless', '--upload-dir DIR', '--port N', '--address IFACE|IP', '--doctor',
        '--background', '--pause', '--resume', '--page', '-h, --help', '--version']) {
        assert.ok(help.stdout.includes(option), `${name}: ${option}`);
      }
      if (want === 'en') assert.doesNotMatch(help.stdout, HAN, name);
      const refused = spawnSync(BIN, ['--frob'], { env, encoding: 'utf8', timeout: 10000 });
      assert.equal(refused.status, 2, name);
      assert.equal(refused.stderr, `quorvane: unknown option '--frob'\n${TRY[want]}\n`, name);
      assert.deepEqual(readdirSync(home), [], name);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  }
});

test('headless start lines in the language of the locale', { skip, timeout: 120000 }, async () => {
  const START = {
    zh: (app, session) => [`保存目录: ${app.uploadDir}`, '桌面页面 (仅限本机，勿外传):', session, ''],
    en: (app, session) => [`Upload folder: ${app.uploadDir}`, 'Desktop page (this computer only, do not share):', session, ''],
  };
  for (const [name, locale, want] of LOCALES) {
    const app = await startApp({ args: ['--headless'], env: locale });
    try {
      const { url: session } = await sessionAddress(app);
      const lines = app.stdout.split('\n');
      // Loopback only in this namespace: no phone address line, the folder and the page follow.
      const phone = lines.filter((l) => l.startsWith(want === 'zh' ? '手机地址: ' : 'Phone address: '));
      assert.deepEqual(lines.slice(phone.length), START[want](app, session), name);
      if (want === 'en') assert.doesNotMatch(app.stdout, HAN, name);
    } finally {
      await app.stop();
      app.cleanup();
    }
  }
});
