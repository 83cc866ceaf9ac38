// Loading what the page shows, the keep-names switch, the network check and the page's actions.
'use strict';

// ---------- loading ----------

let qrFor = null; // the server URL the QR picture was last requested for

// The .local address while the system's Avahi announces the service; never in the QR code, which
// the phone apps read as the server's address.
function showMdns(url) {
  url = str(url);
  $('mdnsLine').textContent = url ? 'mDNS: ' + url : '';
  $('mdnsLine').title = url;
  $('mdnsLine').hidden = !url;
}

function loadInfo() {
  return bridgeCall('GetServerInfo').then((info) => {
    info = info && typeof info === 'object' ? info : {};
    serverUrl = str(info.url);
    hostName = str(info.hostname) || 'Quorvane设备';
    $('hostName').textContent = hostName;
    $('hostName').title = hostName;
    $('serverUrl').textContent = serverUrl;
    // The name to look for in the LocalSend app; absent while that receiver is off.
    const localSend = str(info.localSend);
    $('localSendLine').textContent = localSend ? 'LocalSend: ' + localSend : '';
    $('localSendLine').hidden = !localSend;
    showMdns(info.mdns);
    showUploadDir(str(info.uploadDir));
    const qr = $('qr');
    if (qrFor === null) {
      qr.src = '/qrcode';
    } else if (qrFor !== serverUrl) {
      // A new address needs a new picture; the same URL would be answered from the image cache.
      qr.src = '/qrcode?for=' + encodeURIComponent(serverUrl);
    }
    qrFor = serverUrl;
  });
}

// The value an address entry stands for: its interface, or its address when that interface has
// several.
function addressValue(c, perInterface) {
  return perInterface.get(str(c.interface)) > 1 ? str(c.address) : str(c.interface);
}

// Every address the computer has, the automatic choice marked; the one in use selected.
function renderAddresses(data) {
  data = data && typeof data === 'object' ? data : {};
  const list = (Array.isArray(data.candidates) ? data.candidates : []).filter((c) => c && typeof c === 'object');
  const perInterface = new Map();
  for (const c of list) perInterface.set(str(c.interface), (perInterface.get(str(c.interface)) || 0) + 1);
  const label = (c) => `${str(c.interface)} · ${str(c.kind)} · ${str(c.address)}`;
  const entry = (value, text) => {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    return o;
  };
  const auto = list.find((c) => c.automatic === true);
  const entries = [entry('', auto ? tr('自动 ({})', label(auto)) : tr('自动'))];
  for (const c of list) entries.push(entry(addressValue(c, perInterface), c.automatic === true ? tr('{} (自动)', label(c)) : label(c)));
  const sel = $('addressPick');
  sel.replaceChildren(...entries);
  const chosen = data.automatic === false ? list.find((c) => c.chosen === true) : null;
  sel.value = chosen ? addressValue(chosen, perInterface) : '';
  $('addressRow').hidden = list.length === 0;
}

function loadAddresses() {
  return bridgeCall('GetAddresses').then(renderAddresses);
}

function pickAddress(value) {
  return bridgeCall('SetAdvertise', value).then(
    () => Promise.all([loadInfo(), loadAddresses()]),
    () => toast(tr('设置失败')),
  ).catch(logFailure('SetAdvertise'));
}

let gridFiles = []; // records behind the cards, by position
let gridEmpty = true; // the grid shows the empty block

// One card's markup; its position is set apart (data-i) so a card can move when files arrive.
function fileCardHtml(rec) {
  const name = escapeHtml(displayName(rec));
  const src = escapeHtml(mediaUrl(str(rec.url)));
  const thumb = escapeHtml(thumbUrl(rec));
  const media = rec.isVideo === true
    ? `<video src="${src}" controls preload="metadata" playsinline${thumb ? ` poster="${thumb}?w=640"` : ''}></video>`
    : `<img src="${src}" loading="lazy" alt=""${tileWantsThumb(rec) ? ` srcset="${thumb}?w=160 160w, ${thumb}?w=320 320w, ${thumb}?w=640 640w" sizes="(max-width: 860px) 45vw, 220px"` : ''}>`;
  const ext = escapeHtml(extLabel(str(rec.filename) || displayName(rec)));
  const kind = recKind(rec);
  // A file that is neither picture nor video is its type tile from the start: nothing to load.
  const drawn = kind === 'picture' || kind === 'video';
  const meta = [fmtSize(rec.size), fmtTime(rec.uploadTime)].filter(Boolean).join(' · ');
  return `<div class="card">` +
    `<div class="thumb${drawn ? '' : ' broken'}">${drawn ? media : ''}` +
    `<div class="ph k-${drawn ? 'picture' : kind}"><svg class="icon"><use href="#i-doc"/></svg><span>${ext}</span></div>` +
    `<span class="tag">${escapeHtml(rec.tag)}</span></div>` +
    `<button class="del" type="button" title="${escapeHtml(tr('删除'))}" aria-label="${escapeHtml(tr('删除'))}" data-url="${escapeHtml(rec.url)}">×</button>` +
    `<div class="info"><div class="name" title="${name}">${name}</div>` +
    `<div class="meta">${escapeHtml(meta)}</div></div>` +
    `</div>`;
}

const EMPTY_GRID_HTML = `<div class="empty"><svg class="icon"><use href="#i-doc"/></svg><div>${escapeHtml(tr('暂无文件'))}</div></div>`;

// Rebuilds the grid for `files`. A card whose markup is unchanged keeps its element, so shown
// thumbnails neither flash nor load again; every card video still ends up stopped at its start,
// as with a grid built from scratch.
function renderGrid(files) {
  const grid = $('fileGrid');
  gridFiles = files;
  if (!files.length) {
    if (!gridEmpty) grid.innerHTML = EMPTY_GRID_HTML;
    gridEmpty = true;
    return;
  }
  const spare = new Map();
  if (!gridEmpty) {
    for (const el of grid.children) {
      if (!spare.has(el.qvHtml)) spare.set(el.qvHtml, []);
      spare.get(el.qvHtml).push(el);
    }
  }
  // Parsed in this document, not in a template: WebKit leaves adopted lazy images unloaded.
  const box = document.createElement('div');
  const cards = files.map((rec, i) => {
    const html = fileCardHtml(rec);
    let el = spare.get(html)?.shift();
    if (!el) {
      box.innerHTML = html;
      el = box.firstElementChild;
      el.qvHtml = html;
    }
    el.querySelector('.thumb').dataset.i = String(i);
    return el;
  });
  const same = cards.length === grid.children.length && cards.every((el, i) => grid.children[i] === el);
  if (!same) grid.replaceChildren(...cards);
  gridEmpty = false;
  for (const v of grid.querySelectorAll('video')) {
    if (!v.paused || v.currentTime > 0) {
      v.pause();
      v.currentTime = 0;
    }
  }
}

function loadFiles() {
  return bridgeCall('GetFiles').then((list) => {
    const files = (Array.isArray(list) ? list : []).map((r) => (r && typeof r === 'object' ? r : {}));
    lbList = files;
    $('fileCount').textContent = String(files.length);
    renderGrid(files);
  });
}

function ownAddresses() {
  const own = new Set(['127.0.0.1', '::1', 'localhost']);
  const host = serverUrl.replace(/^https?:\/\//, '').split(':')[0];
  if (host) own.add(host);
  return own;
}

function loadClients() {
  return bridgeCall('GetClients').then((list) => {
    const own = ownAddresses();
    const clients = (Array.isArray(list) ? list : [])
      .map((c) => (c && typeof c === 'object' ? c : {}))
      .filter((c) => !own.has(str(c.ip)));
    const html = clients.length
      ? clients.map((c) =>
        `<div class="chip"><svg class="icon"><use href="#i-monitor"/></svg>` +
        `<span class="chip-ip" title="${escapeHtml(c.ip)}">${escapeHtml(c.ip)}</span>` +
        `<span class="chip-time">${escapeHtml(fmtTime(c.lastActive))}</span></div>`).join('')
      : `<div class="empty-note">${escapeHtml(tr('暂无客户端连接'))}</div>`;
    const el = $('clientList');
    if (el.innerHTML !== html) el.innerHTML = html;
  });
}

let svcOk = true;
let paused = false;

function setSvcStatus(ok) {
  svcOk = ok;
  $('svcStatus').classList.toggle('off', !ok);
  $('svcStatus').classList.toggle('paused', ok && paused);
  $('svcStatusText').textContent = !ok ? tr('服务已停止') : paused ? tr('已暂停接收') : tr('服务运行中');
}

// ---------- pause ----------

let pauseSwitches = 0; // as with keepNames: a read asked before the last switch is stale
let pauseBusy = false;

function showPaused(on) {
  paused = on === true;
  const btn = $('btnPause');
  btn.setAttribute('aria-pressed', String(paused));
  $('pauseText').textContent = paused ? tr('继续接收') : tr('暂停接收');
  $('pauseIcon').setAttribute('href', paused ? '#i-play' : '#i-pause');
  $('udpLine').classList.toggle('paused', paused);
  $('udpText').textContent = paused ? tr('UDP 发现已暂停 (端口 5001)') : tr('UDP 已就绪 (端口 5001)');
  setSvcStatus(svcOk);
}

function loadPaused() {
  const asked = pauseSwitches;
  return bridgeCall('GetPaused').then((on) => {
    if (asked === pauseSwitches && !pauseBusy) showPaused(on);
  });
}

function togglePaused() {
  const on = !paused;
  const btn = $('btnPause');
  pauseSwitches++;
  pauseBusy = true;
  btn.disabled = true;
  return bridgeCall('SetPaused', on).then(
    () => {
      showPaused(on);
      toast(on ? tr('已暂停接收') : tr('已继续接收'));
    },
    (e) => toast(settingFailed(e))).finally(() => {
    pauseBusy = false;
    btn.disabled = false;
  });
}

// ---------- switches the program saves ----------

// The toast of a setting the program refused, with its reason when it gave one.
function settingFailed(e) {
  const t = errText(e);
  return t ? tr('设置失败: {}', t) : tr('设置失败');
}

// A checkbox bound to the bridge's Get<name>/Set<name> pair; `texts` are the toasts for on and off.
function savedSwitch(id, name, texts) {
  let switches = 0; // switches made so far: a read asked before the last one is stale
  let busy = false;
  return {
    load() {
      const asked = switches;
      return bridgeCall('Get' + name).then((on) => {
        if (asked === switches && !busy) $(id).checked = on === true;
      });
    },
    set(on) {
      const box = $(id);
      switches++;
      busy = true;
      box.disabled = true;
      return bridgeCall('Set' + name, on).then(
        () => {
          box.checked = on;
          toast(on ? texts[0] : texts[1]);
        },
        (e) => {
          box.checked = !on;
          toast(settingFailed(e));
        }).finally(() => {
        busy = false;
        box.disabled = false;
      });
    },
  };
}

const keepNamesSwitch = savedSwitch('keepNames', 'KeepNames', [tr('已开启保留原文件名'), tr('已关闭保留原文件名')]);
const autostartSwitch = savedSwitch('autostart', 'Autostart', [tr('已开启登录时启动'), tr('已关闭登录时启动')]);
const backgroundSwitch = savedSwitch('background', 'Background',
  [tr('关闭窗口后继续接收: 开启'), tr('关闭窗口后继续接收: 关闭')]);

async function refresh() {
  // Not part of the service's state: a failure here leaves the status pill alone.
  keepNamesSwitch.load().catch(logFailure('GetKeepNames'));
  autostartSwitch.load().catch(logFailure('GetAutostart'));
  loadPaused().catch(logFailure('GetPaused'));
  backgroundSwitch.load().catch(logFailure('GetBackground'));
  loadAddresses().catch(logFailure('GetAddresses'));
  try {
    await loadInfo();
    await Promise.all([loadFiles(), loadClients()]);
    setSvcStatus(true);
  } catch (e) {
    console.error('refresh failed:', errText(e) || e);
    setSvcStatus(false);
  }
}

// ---------- network check ----------

const DOCTOR_LEVELS = ['ok', 'info', 'warn', 'mayBlock', 'blocks'];

function renderDoctor(report) {
  const lines = report && Array.isArray(report.lines) ? report.lines : [];
  const list = $('doctorLines');
  list.replaceChildren();
  for (const line of lines) {
    const li = document.createElement('li');
    const level = DOCTOR_LEVELS.includes(line && line.level) ? line.level : 'info';
    li.className = 'doctor-line ' + level;
    li.textContent = str(line && line.text);
    list.appendChild(li);
  }
  list.hidden = lines.length === 0;
  const summary = $('doctorSummary');
  const blocks = !!(report && report.blocks);
  summary.className = 'doctor-summary ' + (blocks ? 'blocks' : 'clear');
  summary.textContent = blocks ? tr('有东西挡住了手机：按标红的行放行后再试') : tr('没有发现挡住手机的设置');
  summary.hidden = false;
}

function runDoctor() {
  const btn = $('btnDoctor');
  if (btn.disabled) return Promise.resolve();
  btn.disabled = true;
  btn.textContent = tr('检查中…');
  return bridgeCall('RunDoctor').then(renderDoctor, (e) => {
    const t = errText(e);
    toast(t ? tr('检查失败: {}', t) : tr('检查失败'));
  }).finally(() => {
    btn.disabled = false;
    btn.textContent = tr('检查网络');
  });
}

function bindDoctor() {
  $('btnDoctor').addEventListener('click', () => { runDoctor(); });
}

// ---------- actions ----------

function openDir() {
  return bridgeCall('OpenUploadDir').then(() => toast(tr('已打开目录')), () => toast(tr('打开失败')));
}

// The upload folder shown; kept apart from its line, whose words follow the language.
let uploadDirShown = '';
function showUploadDir(dir) {
  uploadDirShown = dir;
  $('dirPath').textContent = tr('保存目录：{}', dir);
}

// The toast of a folder switch that failed, with its reason when there is one.
function switchFailed(t) {
  return t ? tr('更改保存路径失败: {}', t) : tr('更改保存路径失败');
}

function applyNewUploadDir(dir) {
  showUploadDir(dir);
  toast(tr('保存路径已更改：{}', dir));
  Promise.all([loadFiles(), loadClients()]).catch(logFailure('reload'));
}

// The program stores the cleaned absolute form of a folder it switched to; that one is shown.
async function switchedUploadDir(path) {
  try {
    const info = await bridgeCall('GetServerInfo');
    if (info && info.uploadDir) return str(info.uploadDir);
  } catch (e) { /* keep the path as given */ }
  return path;
}

// A folder of the person's own (or the home folder) is served to the LAN only after they agree.
function confirmedDir(warning) {
  return !warning || confirm(str(warning));
}

function chooseUploadDir() {
  return bridgeCall('ChooseUploadDir').then(
    async (dir) => {
      if (dir && typeof dir === 'object') {
        // Chosen but not switched to: the program has a warning for it.
        if (!confirmedDir(dir.warning)) {
          toast(tr('已取消'));
          return;
        }
        try {
          await bridgeCall('SetUploadDir', str(dir.path));
        } catch (e) {
          toast(switchFailed(errText(e)));
          return;
        }
        applyNewUploadDir(await switchedUploadDir(str(dir.path)));
        return;
      }
      dir = str(dir);
      if (!dir) {
        toast(tr('已取消'));
        return;
      }
      applyNewUploadDir(dir);
    },
    (e) => {
      const t = errText(e);
      if (NO_FOLDER_DIALOG.some((text) => t.includes(text))) {
        showDirDialog();
        return;
      }
      toast(switchFailed(t));
    });
}

// The in-page folder entry used where the desktop's folder dialog is missing.
function currentUploadDir() {
  return uploadDirShown;
}

function looksAbsolute(p) {
  return p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\');
}

function showDirDialog() {
  const input = $('dirInput');
  input.value = currentUploadDir();
  $('dirError').textContent = '';
  $('dirMask').classList.add('show');
  input.focus();
  input.select();
}

function isDirDialogOpen() {
  return $('dirMask').classList.contains('show');
}

function hideDirDialog() {
  $('dirMask').classList.remove('show');
}

function cancelDirDialog() {
  if (!isDirDialogOpen()) return;
  hideDirDialog();
  toast(tr('已取消'));
}

async function submitDirDialog() {
  const path = $('dirInput').value.trim();
  if (!path) {
    $('dirError').textContent = tr('目录不能为空');
    return;
  }
  if (!looksAbsolute(path)) {
    $('dirError').textContent = tr('请输入完整路径（例如 /home/用户名/图片）');
    return;
  }
  const ok = $('btnDirOk');
  ok.disabled = true;
  try {
    // A check that fails leaves the decision to the switch, which reports its own failure.
    const warning = await bridgeCall('CheckUploadDir', path).catch(() => '');
    if (!confirmedDir(warning)) {
      toast(tr('已取消'));
      return;
    }
    await bridgeCall('SetUploadDir', path);
  } catch (e) {
    const t = errText(e);
    $('dirError').textContent = t || tr('更改保存路径失败');
    toast(switchFailed(t));
    return;
  } finally {
    ok.disabled = false;
  }
  hideDirDialog();
  applyNewUploadDir(await switchedUploadDir(path));
}

function logPathOrEmpty() {
  return bridgeCall('GetLogPath').then(str, () => '');
}

async function openLog() {
  try {
    await bridgeCall('OpenLog');
  } catch (e) {
    const p = await logPathOrEmpty();
    const t = errText(e);
    toast(p ? tr('打开失败，可手动打开：{}', p) : t ? tr('打开失败: {}', t) : tr('打开失败'));
    return;
  }
  const p = await logPathOrEmpty();
  toast(p ? tr('已打开日志：{}', p) : tr('已打开日志'));
}

function writeClipboard(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(text);
  }
  return new Promise((resolve, reject) => {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    ta.remove();
    ok ? resolve() : reject(new Error('copy refused'));
  });
}

function copyServerUrl(reportFailure) {
  const text = serverUrl;
  return writeClipboard(text).then(
    () => toast(tr('地址已复制')),
    () => { if (reportFailure) toast(tr('复制失败：{}', text)); });
}

function showAbout() {
  $('aboutMask').classList.add('show');
}

function hideAbout() {
  $('aboutMask').classList.remove('show');
}

function deleteFile(btn) {
  if (!confirm(tr('删除该文件？（同时删除磁盘文件）'))) return;
  bridgeCall('DeleteFile', btn.dataset.url).then(
    () => {
      toast(tr('已删除'));
      loadFiles().catch(logFailure('loadFiles'));
    },
    () => toast(tr('删除失败')));
}
