// GET /send: the browser send page. The document is one fixed text, so it lives here as a raw
// string: nothing to generate at build time and nothing to read at run time.
#include "service/send_page.hpp"

namespace qv {

namespace {

// The html delimiter is needed: the logo's fill="url(#lg)" contains a bracket followed by a quote,
// which would end a raw string without one. In the script a file goes from queued to sending,
// saving and then sent, failed or cancelled; retry() puts the last two back to queued. pump() runs
// after each finish and starts queued files while fewer than LIMIT are sending or saving.
// Cancelling clears it.xhr before abort(), so late events of the old request fail the it.xhr ===
// xhr test and cannot change the file's new state.
constexpr std::string_view kDocument = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Quorvane · 发送文件</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns=%27http://www.w3.org/2000/svg%27 viewBox=%270 0 56 56%27%3E%3Crect width=%2756%27 height=%2756%27 rx=%2714%27 fill=%27%233B82F6%27/%3E%3Cpath d=%27M28 35V15M20 23l8-8 8 8M16 32v5a4 4 0 0 0 4 4h16a4 4 0 0 0 4-4v-5%27 fill=%27none%27 stroke=%27%23fff%27 stroke-width=%274%27 stroke-linecap=%27round%27 stroke-linejoin=%27round%27/%3E%3C/svg%3E">
<style>
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:#0B1220;color:#E8EEF9;font-family:-apple-system,"PingFang SC","Microsoft YaHei",sans-serif;font-size:14px;line-height:1.5;-webkit-tap-highlight-color:transparent}
[hidden]{display:none!important}
.wrap{max-width:880px;margin:0 auto;padding:28px 20px}
.brand{display:flex;align-items:center;gap:14px;margin-bottom:18px}
.logo{flex:none;display:block;width:56px;height:56px;border-radius:14px;box-shadow:0 6px 20px rgba(59,130,246,.35)}
h1{font-size:22px;margin:0;font-weight:700}
.sub{color:#93A4C3;font-size:13px;margin:4px 0 0}
.card{background:#161F33;border:1px solid rgba(148,163,184,.14);border-radius:16px;padding:18px}
.lbl{display:block;font-weight:700;margin-bottom:8px}
.hint{color:#93A4C3;font-size:13px;margin:6px 0 0}
#tag{display:block;width:100%;min-height:44px;font:inherit;font-size:16px;color:#E8EEF9;background:rgba(0,0,0,.25);border:1px solid rgba(148,163,184,.24);border-radius:10px;padding:9px 12px}
#tag::placeholder{color:#5F6F8E}
#tag:focus{outline:none;border-color:#3B82F6;box-shadow:0 0 0 3px rgba(59,130,246,.3)}
.drop{margin-top:16px;text-align:center;border-radius:14px}
.vh{position:absolute;width:1px;height:1px;margin:-1px;padding:0;border:0;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
.big{display:flex;align-items:center;justify-content:center;gap:10px;min-height:64px;padding:0 20px;border-radius:14px;background:#3B82F6;color:#fff;font-size:18px;font-weight:700;cursor:pointer;box-shadow:0 6px 20px rgba(59,130,246,.35);-webkit-user-select:none;user-select:none}
.big:active{background:#2563EB}
.big svg{flex:none}
#files:focus-visible+.big{outline:2px solid #93C5FD;outline-offset:3px}
.desk{display:none}
@media (hover:hover) and (pointer:fine){
.drop{padding:28px 20px;border:2px dashed rgba(148,163,184,.28);transition:border-color .15s,background-color .15s}
.drop .big{display:inline-flex;min-width:260px}
.big:hover{background:#2F74EA}
.desk{display:inline}
}
.drop.over{border-color:#3B82F6;background:rgba(59,130,246,.1)}
.notice{color:#FCD34D;font-size:13px;margin:8px 0 0}
.total{margin-top:12px}
.line{display:flex;justify-content:space-between;align-items:baseline;gap:12px}
.line>*{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
h2{font-size:15px;color:#93A4C3;font-weight:600;margin:0}
.pct{font-size:18px;font-weight:700}
.num{font-variant-numeric:tabular-nums}
.stats{color:#93A4C3;font-size:13px}
.bar{position:relative;height:10px;border-radius:999px;background:rgba(148,163,184,.16);overflow:hidden;margin:8px 0}
.bar i{position:absolute;top:0;bottom:0;left:0;width:100%;border-radius:inherit;background:#3B82F6;transform:translateX(-100%);transition:transform .12s linear}
.summary{margin:10px 0 0;min-height:1.5em;font-weight:700}
.actions{display:flex;flex-wrap:wrap;gap:8px;margin-top:10px}
button{font:inherit;font-size:13px;border:0;border-radius:8px;padding:7px 14px;min-height:36px;cursor:pointer;color:#E8EEF9;background:rgba(255,255,255,.08)}
button.primary{background:#3B82F6;color:#fff}
button:focus-visible,a:focus-visible{outline:2px solid #93C5FD;outline-offset:2px}
.list{list-style:none;margin:12px 0 0;padding:0;display:grid;gap:8px}
.item{display:grid;grid-template-columns:minmax(0,1fr) auto;align-items:center;gap:12px;background:#161F33;border:1px solid rgba(148,163,184,.14);border-radius:12px;padding:10px 12px}
.nm{display:flex;align-items:baseline;gap:8px}
.name{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-weight:600}
.size{flex:none;color:#93A4C3;font-size:12px}
.item .bar{height:6px;margin:7px 0 5px}
.st{display:flex;gap:8px;color:#93A4C3;font-size:12px}
.state{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.speed{flex:none;min-width:5.5em;text-align:right;white-space:nowrap}
.side{width:64px;display:flex;justify-content:center}
.act{width:64px;padding:7px 0}
.ok{display:none;color:#4ADE80}
.item[data-state=sent] .bar i{background:#22C55E}
.item[data-state=sent] .state{color:#4ADE80}
.item[data-state=failed] .bar i{background:#EF4444}
.item[data-state=failed] .state{color:#FCA5A5;white-space:normal;overflow-wrap:anywhere}
.item[data-state=cancelled] .bar i{background:#64748B}
.item[data-state=saving] .act{visibility:hidden}
.item[data-state=sent] .act{display:none}
.item[data-state=sent] .ok{display:block}
.foot{margin:20px 0 0;text-align:center;font-size:13px}
.foot a{color:#93C5FD;text-decoration:none}
@media (pointer:coarse){button{min-height:44px}}
@media (prefers-reduced-motion:reduce){.bar i,.drop{transition:none}}
</style>
</head>
<body>
<main class="wrap">
<header class="brand">
<svg class="logo" viewBox="0 0 56 56" aria-hidden="true"><defs><linearGradient id="lg" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#60A5FA"/><stop offset="1" stop-color="#2563EB"/></linearGradient></defs><rect width="56" height="56" rx="14" fill="url(#lg)"/><path d="M28 35V15M20 23l8-8 8 8M16 32v5a4 4 0 0 0 4 4h16a4 4 0 0 0 4-4v-5" fill="none" stroke="#fff" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/></svg>
<div><h1>Quorvane · 发送文件</h1><p class="sub">手机与电脑连接同一 Wi-Fi，选好文件即可发送到这台电脑</p></div>
</header>

<section class="card" aria-label="选择要发送的文件">
<label class="lbl" for="tag">标签（可选）</label>
<input id="tag" type="text" autocomplete="off" autocapitalize="off" spellcheck="false" enterkeyhint="done" placeholder="默认" aria-describedby="tagHint">
<p class="hint" id="tagHint">保存到以标签命名的文件夹，不填则为“默认”</p>
<div class="drop" id="drop">
<input class="vh" id="files" type="file" multiple accept="image/*,video/*,*/*" aria-describedby="pickHint">
<label class="big" for="files"><svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 16V4M7 9l5-5 5 5M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>选择文件</label>
<p class="hint" id="pickHint">照片、视频或任意文件，可多选<span class="desk">，也可以把文件拖到这里</span></p>
<p class="notice" id="notice" role="status"></p>
</div>
</section>

<section class="card total" id="total" aria-labelledby="totalTitle" hidden>
<div class="line"><h2 id="totalTitle">总进度</h2><span class="pct num" id="totalPct">0%</span></div>
<div class="bar" id="totalBar" role="progressbar" aria-labelledby="totalTitle" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"><i></i></div>
<div class="line stats"><span class="num" id="totalBytes"></span><span class="num" id="totalSpeed"></span></div>
<div class="line stats"><span class="num" id="totalTime"></span><span class="num" id="totalCount"></span></div>
<p class="summary" id="summary" role="status"></p>
<div class="actions">
<button type="button" id="cancelAll">全部取消</button>
<button type="button" class="primary" id="retryAll" hidden>重试失败的文件</button>
<button type="button" id="clear" hidden>清空列表</button>
</div>
</section>

<ul class="list" id="list" aria-label="发送列表"></ul>

<p class="foot"><a href="/">返回状态页</a></p>
</main>
<script>
(function () {
  'use strict';
  var LIMIT = 2;          // files in flight at once
  var WINDOW = 3000;      // ms of progress that a speed is measured over
  var TICK = 500;         // ms between refreshes of the speed and time texts
  var MIN_SPAN = 300;     // ms: the shortest time a speed is worked out over
  var TAG_KEY = 'quorvane.send.tag';
  var OK_ICON = '<svg class="ok" width="28" height="28" viewBox="0 0 28 28" aria-hidden="true"><circle cx="14" cy="14" r="13" fill="rgba(34,197,94,.16)"/><path d="M8.5 14.5l3.7 3.7 7.3-7.7" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>';

  var $ = function (id) { return document.getElementById(id); };
  var input = $('files'), tagInput = $('tag'), drop = $('drop'), notice = $('notice'), list = $('list');
  var totalCard = $('total'), totalBar = $('totalBar'), totalFill = totalBar.firstChild;
  var items = [], seq = 0, batch = null, batchSeq = 0;
  var totalRow = { pct: 0 }, dirty = [], raf = 0, ticker = 0;

  var now = function () { return performance.now(); };
  var active = function (it) { return it.state === 'sending' || it.state === 'saving'; };
  var busy = function () { return items.some(function (it) { return it.state === 'queued' || active(it); }); };

  function fmtBytes(n) {
    if (n < 1024) return n + ' B';
    var units = ['KB', 'MB', 'GB', 'TB'], i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < units.length - 1);
    return n.toFixed(1) + ' ' + units[i];
  }
  function fmtRate(r) { return fmtBytes(Math.round(r)) + '/s'; }
  function fmtDur(s) {
    if (s < 10) return (Math.round(s * 10) / 10) + ' 秒';
    s = Math.round(s);
    if (s < 60) return s + ' 秒';
    var m = Math.floor(s / 60);
    if (m < 60) return m + ' 分 ' + (s % 60) + ' 秒';
    return Math.floor(m / 60) + ' 小时 ' + (m % 60) + ' 分';
  }

  // Speed over the last few seconds; a stall lets it fall towards zero.
  function sample(s, t, v) {
    s.push([t, v]);
    while (s.length > 2 && t - s[1][0] >= WINDOW) s.shift();
  }
  function rate(s, t) {
    if (s.length < 2) return 0;
    var dt = t - s[0][0];
    return dt >= MIN_SPAN ? (s[s.length - 1][1] - s[0][1]) * 1000 / dt : 0;
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  function makeRow(it) {
    var li = el('li', 'item'), info = el('div', 'info'), nm = el('div', 'nm');
    var name = el('span', 'name', it.file.name);
    name.title = it.file.name;
    nm.appendChild(name);
    nm.appendChild(el('span', 'size num', fmtBytes(it.file.size)));
    var bar = el('div', 'bar'), fill = el('i');
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-label', it.file.name);
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '100');
    bar.setAttribute('aria-valuenow', '0');
    bar.appendChild(fill);
    var st = el('div', 'st'), state = el('span', 'state'), speed = el('span', 'speed num');
    st.appendChild(state);
    st.appendChild(speed);
    info.appendChild(nm);
    info.appendChild(bar);
    info.appendChild(st);
    var btn = el('button', 'act');
    btn.type = 'button';
    btn.addEventListener('click', function () {
      if (it.state === 'failed' || it.state === 'cancelled') retry(it); else cancel(it);
    });
    var side = el('div', 'side');
    side.appendChild(btn);
    side.insertAdjacentHTML('beforeend', OK_ICON);
    li.appendChild(info);
    li.appendChild(side);
    return { li: li, bar: bar, fill: fill, state: state, speed: speed, btn: btn, pct: 0 };
  }

  // A new batch starts when files come while nothing is waiting or in flight.
  function joinBatch(it) {
    if (!busy() || !batch) batch = { id: ++batchSeq, start: now(), end: 0, moved: 0, samples: [] };
    it.batch = batch.id;
  }

  function add(files) {
    files = Array.prototype.slice.call(files || []);
    if (!files.length) return;
    notice.textContent = '';
    var tag = tagInput.value;
    files.forEach(function (f) {
      var it = { file: f, tag: tag, state: 'queued', loaded: 0, samples: [], xhr: null, reason: '', t0: 0, t1: 0, reply: null };
      it.id = ++seq;
      joinBatch(it);
      it.row = makeRow(it);
      items.push(it);
      list.appendChild(it.row.li);
      show(it);
    });
    totalCard.hidden = false;
    pump();
  }

  function start(it) {
    var xhr = new XMLHttpRequest();
    it.xhr = xhr;
    it.state = 'sending';
    it.loaded = 0;
    it.reason = '';
    it.t0 = now();
    it.t1 = 0;
    it.samples = [[it.t0, 0]];
    xhr.open('POST', '/upload' + (it.tag ? '?tag=' + encodeURIComponent(it.tag) : ''));
    xhr.upload.onprogress = function (e) {
      if (it.xhr !== xhr || it.state !== 'sending' || !e.lengthComputable || !e.total) return;
      moveTo(it, Math.min(it.file.size, Math.floor(e.loaded / e.total * it.file.size)));
    };
    // The whole body is out: the server now stores the file, which can no longer be called back.
    xhr.upload.onload = function () {
      if (it.xhr !== xhr) return;
      moveTo(it, it.file.size);
      it.t1 = now();
      it.state = 'saving';
      show(it);
      refresh();
    };
    xhr.onload = function () { if (it.xhr === xhr) settle(it, xhr); };
    xhr.onerror = function () { if (it.xhr === xhr) finish(it, 'failed', '连接中断'); };
    var form = new FormData();
    form.append('file', it.file, it.file.name);
    xhr.send(form);
    show(it);
  }

  function moveTo(it, loaded) {
    var d = loaded - it.loaded;
    if (d <= 0) return;
    var t = now();
    it.loaded = loaded;
    sample(it.samples, t, loaded);
    batch.moved += d;
    sample(batch.samples, t, batch.moved);
    if (dirty.indexOf(it) < 0) dirty.push(it);
    if (!raf) raf = requestAnimationFrame(frame);
  }

  function settle(it, xhr) {
    if (!it.t1) it.t1 = now();
    if (xhr.status === 200) {
      var r = null;
      try { r = JSON.parse(xhr.responseText); } catch (e) { r = null; }
      if (r && r.success === true && r.size === it.file.size) {
        it.reply = r;
        it.loaded = it.file.size;
        finish(it, 'sent');
      } else {
        finish(it, 'failed', r && r.success === true ? '大小不一致' : '回复无法识别');
      }
      return;
    }
    // Failures come as one line of plain text.
    var msg = String(xhr.responseText || '').trim();
    if (msg.length > 200) msg = msg.slice(0, 200) + '…';
    finish(it, 'failed', msg || 'HTTP ' + xhr.status);
  }

  function finish(it, state, reason) {
    it.xhr = null;
    it.state = state;
    it.reason = reason || '';
    show(it);
    pump();
  }

  function cancel(it) {
    if (it.state === 'queued') {
      finish(it, 'cancelled');
    } else if (it.state === 'sending') {
      var xhr = it.xhr;
      it.xhr = null;
      xhr.abort();
      finish(it, 'cancelled');
    }
  }

  function retry(it) {
    if (it.state !== 'failed' && it.state !== 'cancelled') return;
    joinBatch(it);
    it.state = 'queued';
    it.loaded = 0;
    it.reason = '';
    show(it);
    pump();
  }

  function pump() {
    var n = items.filter(active).length;
    for (var i = 0; i < items.length && n < LIMIT; i++) {
      if (items[i].state === 'queued') {
        start(items[i]);
        n++;
      }
    }
    if (busy()) {
      if (!ticker) ticker = setInterval(refresh, TICK);
    } else {
      if (ticker) clearInterval(ticker);
      ticker = 0;
      if (batch && !batch.end) batch.end = now();
    }
    refresh();
  }

  // --- drawing: bars follow every frame with progress, texts every tick or on a change of state ---

  function fraction(it) {
    if (it.state === 'sent' || it.state === 'saving') return 1;
    return it.file.size ? it.loaded / it.file.size : 0;
  }

  function drawBar(row, bar, fill, f) {
    fill.style.transform = 'translateX(' + (f * 100 - 100) + '%)';
    var pct = Math.floor(f * 100);
    if (pct !== row.pct) {
      row.pct = pct;
      bar.setAttribute('aria-valuenow', String(pct));
    }
  }

  function show(it) {
    var row = it.row, t = now();
    row.li.setAttribute('data-state', it.state);
    drawBar(row, row.bar, row.fill, fraction(it));
    var state = '', speed = '';
    switch (it.state) {
      case 'queued': state = '等待中'; break;
      case 'sending':
        state = '发送中 ' + row.pct + '%';
        var r = rate(it.samples, t);
        speed = r ? fmtRate(r) : '';
        break;
      case 'saving': state = '正在保存…'; break;
      case 'sent': state = '已发送'; break;
      case 'failed': state = '失败：' + it.reason; break;
      case 'cancelled': state = '已取消'; break;
    }
    // A speed over less time than this says more about latency than about the network.
    if ((it.state === 'saving' || it.state === 'sent') && it.t1 - it.t0 >= MIN_SPAN) {
      speed = fmtRate(it.file.size * 1000 / (it.t1 - it.t0));
    }
    if (row.state.textContent !== state) row.state.textContent = state;
    if (row.speed.textContent !== speed) row.speed.textContent = speed;
    var again = it.state === 'failed' || it.state === 'cancelled';
    var label = (again ? '重试' : '取消') + ' ' + it.file.name;
    if (row.btn.getAttribute('aria-label') !== label) {
      row.btn.textContent = again ? '重试' : '取消';
      row.btn.setAttribute('aria-label', label);
    }
  }

  function frame() {
    raf = 0;
    dirty.forEach(function (it) { drawBar(it.row, it.row.bar, it.row.fill, fraction(it)); });
    dirty = [];
    drawTotal(false);
  }

  function refresh() {
    items.forEach(function (it) { if (it.state === 'sending') show(it); });
    drawTotal(true);
  }

  function setText(node, text) { if (node.textContent !== text) node.textContent = text; }

  function drawTotal(texts) {
    if (!batch) return;
    var total = 0, done = 0, left = 0, count = 0, sent = 0, failed = 0, cancelled = 0, sentBytes = 0, tags = {};
    items.forEach(function (it) {
      if (it.batch !== batch.id) return;
      if (it.state === 'cancelled') { cancelled++; return; }
      count++;
      total += it.file.size;
      if (it.state === 'sent' || it.state === 'saving') done += it.file.size;
      else if (it.state === 'sending') done += it.loaded;
      if (it.state === 'queued' || it.state === 'sending') left += it.file.size - it.loaded;
      if (it.state === 'failed') failed++;
      if (it.state === 'sent') {
        sent++;
        sentBytes += it.file.size;
        tags[it.reply.tag] = true;
      }
    });
    var f = total ? done / total : count && sent === count ? 1 : 0;
    drawBar(totalRow, totalBar, totalFill, f);
    var pct = totalRow.pct;
    if (!texts) return;

    var t = now(), working = busy();
    setText($('totalPct'), pct + '%');
    setText($('totalBytes'), fmtBytes(done) + ' / ' + fmtBytes(total));
    setText($('totalCount'), '已发送 ' + sent + ' / ' + count);
    var speed = '', time = '', summary = '';
    if (working) {
      var r = rate(batch.samples, t);
      speed = r ? fmtRate(r) : '';
      time = left ? '剩余 ' + (r ? fmtDur(Math.ceil(left / r)) : '计算中') : '';
      summary = '正在发送，请勿关闭页面';
    } else {
      var took = (batch.end - batch.start) / 1000;
      speed = sentBytes && took * 1000 >= MIN_SPAN ? '平均 ' + fmtRate(sentBytes / took) : '';
      time = '用时 ' + fmtDur(took);
      if (!count) {
        summary = '已全部取消';
      } else if (sent === count && !cancelled) {
        var names = Object.keys(tags);
        summary = '全部发送完成：' + sent + ' 个文件，共 ' + fmtBytes(sentBytes) +
          (names.length === 1 ? '，保存在“' + names[0] + '”' : '');
      } else {
        summary = '发送结束：成功 ' + sent + ' 个' + (failed ? '，失败 ' + failed + ' 个' : '') +
          (cancelled ? '，已取消 ' + cancelled + ' 个' : '');
      }
    }
    setText($('totalSpeed'), speed);
    setText($('totalTime'), time);
    setText($('summary'), summary);
    $('cancelAll').hidden = !working;
    $('retryAll').hidden = !items.some(function (it) { return it.state === 'failed'; });
    $('clear').hidden = working || !items.length;
    var title = working ? '(' + pct + '%) Quorvane · 发送文件' : 'Quorvane · 发送文件';
    if (document.title !== title) document.title = title;
  }

  // --- controls ---

  input.addEventListener('change', function () {
    var files = Array.prototype.slice.call(input.files || []);
    input.value = '';  // the same file can be chosen again
    add(files);
  });

  $('cancelAll').addEventListener('click', function () {
    items.forEach(function (it) { if (it.state === 'queued') { it.state = 'cancelled'; show(it); } });
    items.forEach(function (it) { if (it.state === 'sending') cancel(it); });
    pump();
  });

  $('retryAll').addEventListener('click', function () {
    items.forEach(function (it) { if (it.state === 'failed') retry(it); });
  });

  $('clear').addEventListener('click', function () {
    if (busy()) return;
    items.forEach(function (it) { list.removeChild(it.row.li); });
    items = [];
    batch = null;
    totalCard.hidden = true;
    document.title = 'Quorvane · 发送文件';
  });

  try {
    var saved = localStorage.getItem(TAG_KEY);
    if (saved !== null) tagInput.value = saved;
  } catch (e) { /* storage turned off: the field starts empty */ }
  tagInput.addEventListener('input', function () {
    try { localStorage.setItem(TAG_KEY, tagInput.value); } catch (e) { /* not remembered */ }
  });

  // Files may be dropped anywhere on the page; folders cannot be read as one file and are left out.
  var depth = 0;
  function hasFiles(e) {
    var types = e.dataTransfer && e.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
  }
  document.addEventListener('dragenter', function (e) {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth++;
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', function (e) {
    if (!hasFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (!depth) drop.classList.remove('over');
  });
  document.addEventListener('dragover', function (e) {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', function (e) {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    drop.classList.remove('over');
    var dt = e.dataTransfer, files = [], folders = 0;
    if (dt.items && dt.items.length) {
      Array.prototype.forEach.call(dt.items, function (item) {
        if (item.kind !== 'file') return;
        var entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
        if (entry && entry.isDirectory) { folders++; return; }
        var f = item.getAsFile();
        if (f) files.push(f);
      });
    } else {
      files = Array.prototype.slice.call(dt.files);
    }
    add(files);
    if (folders) notice.textContent = '文件夹不能直接发送，已跳过 ' + folders + ' 个';
  });

  window.addEventListener('beforeunload', function (e) {
    if (!busy()) return;
    e.preventDefault();
    e.returnValue = '';
  });
})();
</script>
</body>
</html>
)html";

}  // namespace

// The page relies on what /upload answers: status 200 with JSON whose success is true and whose
// size equals the file's size counts as sent, and its tag names the folder in the summary. A
// different size is shown as a failure even with status 200. For other statuses the body is shown
// as plain text, cut at 200 characters, or "HTTP" and the status when it is empty. Change the
// upload reply and this script together.
std::string_view sendPageHTML() {
  // The view points at a string literal, which lives as long as the program, so callers may keep
  // it without copying. It starts right at the doctype, with no newline before it.
  return kDocument;
}

}  // namespace qv
