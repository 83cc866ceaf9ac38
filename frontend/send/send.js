(function () {
  'use strict';
  var LIMIT = 2;          // files sent at once
  // Files hashed at once, a worker each: one more than two, so the cores stay busy while a file
  // waits for the answer about its digest.
  var HASHING = 3;
  var AHEAD = 6;          // waiting files checked before their turn, so a hash never waits on a reply
  var WINDOW = 3000;      // ms of progress that a speed is measured over
  var TICK = 500;         // ms between refreshes of the speed and time texts
  var MIN_SPAN = 300;     // ms: the shortest time a speed is worked out over
  var TAG_KEY = 'quorvane.send.tag';
  // ms to wait before each new try after a connection broke: a few minutes in all
  var RETRY = [0, 1000, 3000, 5000, 10000, 20000, 30000, 30000, 30000, 30000, 30000, 30000];
  var OK_ICON = '<svg class="ok" width="28" height="28" viewBox="0 0 28 28" aria-hidden="true"><circle cx="14" cy="14" r="13" fill="rgba(34,197,94,.16)"/><path d="M8.5 14.5l3.7 3.7 7.3-7.7" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>';

  var $ = function (id) { return document.getElementById(id); };
  var input = $('files'), tagInput = $('tag'), drop = $('drop'), notice = $('notice'), list = $('list');
  var totalCard = $('total'), totalBar = $('totalBar'), totalFill = totalBar.firstChild;
  var items = [], seq = 0, batch = null, batchSeq = 0;
  var totalRow = { pct: 0 }, dirty = [], raf = 0, ticker = 0;

  // Numbers as the page's language writes them (the server sets <html lang>); never grouped.
  var LANG = document.documentElement.lang || 'zh-CN';
  var formats = {};
  function num(n, digits) {
    var f = formats[digits] || (formats[digits] = new Intl.NumberFormat(LANG, {
      minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false
    }));
    return f.format(n);
  }

  var now = function () { return performance.now(); };
  var active = function (it) { return it.state === 'checking' || it.state === 'sending' || it.state === 'saving'; };
  var busy = function () { return items.some(function (it) { return it.state === 'queued' || active(it); }); };

  function fmtBytes(n) {
    if (n < 1024) return num(n, 0) + ' B';
    var units = ['KB', 'MB', 'GB', 'TB'], i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < units.length - 1);
    return num(n, 1) + ' ' + units[i];
  }
  function fmtRate(r) { return fmtBytes(Math.round(r)) + '/s'; }
  function fmtDur(s) {
    // Tenths only where there are some: 2 s, not 2.0 s.
    if (s < 10) return tr('{} 秒', num(Math.round(s * 10) / 10, Math.round(s * 10) % 10 ? 1 : 0));
    s = Math.round(s);
    if (s < 60) return tr('{} 秒', num(s, 0));
    var m = Math.floor(s / 60);
    if (m < 60) return tr('{} 分 {} 秒', num(m, 0), num(s % 60, 0));
    return tr('{} 小时 {} 分', num(Math.floor(m / 60), 0), num(m % 60, 0));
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
    // A link to the stored file once there is one.
    var name = el('a', 'name', it.file.name);
    name.title = it.file.name;
    name.target = '_blank';
    name.rel = 'noopener';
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
      if (it.state === 'failed' || it.state === 'cancelled') retry(it);
      else if (it.state === 'skipped') sendAnyway(it);
      else cancel(it);
    });
    var side = el('div', 'side');
    side.appendChild(btn);
    side.insertAdjacentHTML('beforeend', OK_ICON);
    li.appendChild(info);
    li.appendChild(side);
    return { li: li, name: name, bar: bar, fill: fill, state: state, speed: speed, btn: btn, pct: 0 };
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
      var it = {
        file: f, tag: tag, state: 'queued', loaded: 0, samples: [], run: null, reason: '', t0: 0, t1: 0,
        url: '', force: false, hashed: -1, waiting: false, why: '', resumedAt: -1, from: 0, check: ''
      };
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

  // --- one file: is it there already, else send it through tus ---

  function getJSON(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) { return r.ok ? r.json() : null; });
  }

  function haveURL(it, sha) {
    return '/api/have?size=' + it.file.size + (it.tag ? '&tag=' + encodeURIComponent(it.tag) : '') +
      (sha ? '&sha256=' + sha : '');
  }

  // A waiting file is checked before its turn comes. Its `check` goes from '' to 'asking' (is
  // there a received file of its size?), then 'hash' (yes: it waits for a worker) or 'send'
  // (no: it waits for a send slot). While it asks, it still shows as waiting.
  // Every attempt has a run of its own: whatever an older, cancelled run still reports is ignored.
  function check(it) {
    var run = it.run = { upload: null, worker: null };
    it.loaded = 0;
    it.reason = '';
    it.url = '';
    it.hashed = -1;
    it.waiting = false;
    it.resumedAt = -1;
    if (it.force) {
      it.check = 'send';
      return;
    }
    it.check = 'asking';
    // Only a size the tag folder has is worth reading the file for.
    getJSON(haveURL(it)).then(function (r) {
      if (run === it.run) it.check = r && r.candidates > 0 ? 'hash' : 'send';
    }, function () {
      // Not knowing is no reason not to send.
      if (run === it.run) it.check = 'send';
    }).then(function () { if (run === it.run) pump(); });
  }

  // Hashes the file and asks whether that very file was received: skipped, or back in line to send.
  function verify(it) {
    var run = it.run;
    it.state = 'checking';
    it.check = 'hashing';
    show(it);
    hash(it, run).then(function (sha) {
      return sha && run === it.run ? getJSON(haveURL(it, sha)) : null;
    }).catch(function () { return null; }).then(function (r) {
      if (run !== it.run) return;
      if (r && r.url) {
        it.url = r.url;
        return finish(it, 'skipped');
      }
      it.state = 'queued';
      it.check = 'send';
      it.hashed = -1;
      show(it);
      pump();
    });
  }

  // The SHA-256 of the file, worked out in a worker (the page stays responsive); null if it cannot be.
  function hash(it, run) {
    return new Promise(function (resolve) {
      var w = takeWorker();
      if (!w) return resolve(null);
      run.worker = w;
      it.hashed = 0;
      show(it);
      w.onmessage = function (e) {
        if (run !== it.run) return;
        if (e.data.hex === undefined) {
          it.hashed = e.data.done;
          show(it);
          return;
        }
        run.worker = null;
        workers.push(w);
        resolve(e.data.hex);
      };
      w.onerror = function () {
        w.terminate();
        if (run.worker === w) run.worker = null;
        resolve(null);
      };
      w.postMessage(it.file);
    });
  }

  // Runs in the worker, after hash-wasm's script; reads the file in slices so memory stays flat.
  // Each read of a file costs the browser a round trip of tens of milliseconds whatever its size,
  // so slices are large and the next one is read while this one is hashed.
  function hashWorker() {
    var SLICE = 16 * 1024 * 1024;
    var sha = self.hashwasm.createSHA256();
    var read = function (file, at) {
      return new Promise(function (resolve, reject) {
        var reader = new FileReader();
        reader.onload = function () { resolve(reader.result); };
        reader.onerror = function () { reject(reader.error); };
        reader.readAsArrayBuffer(file.slice(at, at + SLICE));
      });
    };
    self.onmessage = function (e) {
      var file = e.data;
      sha.then(function (h) {
        h.init();
        var step = function (at, slice) {
          if (at >= file.size) return self.postMessage({ hex: h.digest('hex') });
          return slice.then(function (buf) {
            var next = at + SLICE < file.size ? read(file, at + SLICE) : null;
            h.update(new Uint8Array(buf));
            self.postMessage({ done: Math.min(file.size, at + SLICE) });
            return step(at + SLICE, next);
          });
        };
        return step(0, file.size ? read(file, 0) : null);
      }).catch(function () { self.postMessage({ hex: null }); });
    };
  }

  var workers = [], workerURL = '';
  function takeWorker() {
    if (workers.length) return workers.pop();
    if (!workerURL) {
      var lib = $('sha256');
      if (!lib || !lib.textContent || !window.Worker) return null;
      workerURL = URL.createObjectURL(new Blob([lib.textContent, '\n(', String(hashWorker), ')();\n'], { type: 'text/javascript' }));
    }
    try { return new Worker(workerURL); } catch (e) { return null; }
  }

  // Wherever the stored file is, as the server names it: /files/<tag>/<name>.
  function storedTag(url) {
    var parts = url.split('/');
    return parts.length === 4 && parts[1] === 'files' ? parts[2] : '';
  }
  function href(url) { return url.split('/').map(encodeURIComponent).join('/'); }
  // The stored file's address from the server's X-Quorvane-Url header (sent percent-encoded).
  // Failures come as one line of plain text.
  function replyText(res) {
    var msg = String(res.getBody() || '').trim();
    return msg.length > 200 ? msg.slice(0, 200) + '…' : msg;
  }

  function storedUrl(header) {
    try { return decodeURIComponent(header); } catch (e) { return ''; }
  }

  function send(it, run) {
    it.state = 'sending';
    it.t0 = now();
    it.t1 = 0;
    it.from = it.loaded;
    it.samples = [[it.t0, it.loaded]];
    var meta = { filename: it.file.name };
    if (it.tag) meta.tag = it.tag;
    var previous = false;
    var upload = run.upload = new tus.Upload(it.file, {
      endpoint: '/tus/',
      metadata: meta,
      retryDelays: RETRY,
      removeFingerprintOnSuccess: true,
      // The same file under another tag is another upload.
      fingerprint: function (file) {
        return Promise.resolve(['quorvane', file.name, file.type, file.size, file.lastModified, it.tag].join('|'));
      },
      // Tried again: a connection that broke and a busy server; not a reply that says no. A server
      // that said why it cannot take the file now (paused, busy) is quoted while the row waits.
      onShouldRetry: function (err) {
        var res = err.originalResponse, status = res ? res.getStatus() : 0;
        var again = run === it.run && (status === 0 || status === 409 || status === 423 || status >= 502);
        if (again) {
          it.waiting = true;
          it.why = status >= 500 ? replyText(res) : '';
          refresh();
        }
        return again;
      },
      onAfterResponse: function (req, res) {
        if (run !== it.run) return;
        var url = res.getHeader('X-Quorvane-Url');
        if (url) it.url = storedUrl(url);
        if (!res.getStatus()) return;
        it.waiting = false;
        // Going on after a broken connection or from an earlier visit: the server says how far it
        // got, which is where the bar stands (the browser had counted bytes the network then lost).
        if (req.getMethod() === 'HEAD') {
          var offset = Number(res.getHeader('Upload-Offset'));
          if (res.getStatus() === 200 && offset >= 0 && offset <= it.file.size) {
            if (previous && offset > 0) {
              it.resumedAt = Math.floor(offset / it.file.size * 100);
              it.from = offset;
            }
            it.loaded = offset;
            it.samples = [[now(), offset]];
          }
          previous = false;
        }
        refresh();
      },
      onProgress: function (sent, total) {
        if (run !== it.run || it.state !== 'sending') return;
        it.waiting = false;
        if (sent < total) return moveTo(it, sent);
        // The whole body is out: the server now stores the file, which can no longer be called back.
        moveTo(it, it.file.size);
        it.t1 = now();
        it.state = 'saving';
        show(it);
        refresh();
      },
      onSuccess: function () {
        if (run !== it.run) return;
        if (!it.t1) it.t1 = now();
        it.loaded = it.file.size;
        if (it.url) return finish(it, 'sent');
        // No address in the reply: look the file up in the list of received files.
        getJSON('/api/files').then(function (files) {
          var rec = (files || []).filter(function (f) { return f.originalName === it.file.name && f.size === it.file.size; })[0];
          if (rec && run === it.run) it.url = rec.url;
        }).catch(function () {}).then(function () { if (run === it.run) finish(it, 'sent'); });
      },
      onError: function (err) {
        if (run !== it.run) return;
        var res = err.originalResponse, status = res ? res.getStatus() : 0;
        finish(it, 'failed', status ? replyText(res) || 'HTTP ' + status : tr('连接中断'));
      }
    });
    upload.findPreviousUploads().then(function (found) {
      if (run !== it.run) return;
      // The same file chosen twice: the other row's upload is its own, not one to take over.
      found = found.filter(function (p) {
        return !items.some(function (o) { return o !== it && o.run && o.run.upload && o.run.upload.url === p.uploadUrl; });
      });
      if (found.length) {
        previous = true;
        upload.resumeFromPreviousUpload(found[0]);
      }
      upload.start();
    }, function () { if (run === it.run) upload.start(); });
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

  // Ends a file's attempt; finish() also lets the next files start.
  function settle(it, state, reason) {
    it.run = null;
    it.state = state;
    it.reason = reason || '';
    it.waiting = false;
    show(it);
  }

  function finish(it, state, reason) {
    settle(it, state, reason);
    pump();
  }

  // Stops a waiting, checking or sending file without starting others in its place.
  function stop(it) {
    var run = it.run;
    if (it.state !== 'queued' && it.state !== 'checking' && it.state !== 'sending') return;
    if (run && run.worker) run.worker.terminate();
    if (run && run.upload) {
      var upload = run.upload;
      // Ends the upload on the server too, so nothing of it stays behind.
      upload.abort(true).catch(function () { storedBeforeCancel(it, upload); });
    }
    settle(it, 'cancelled');
  }

  function cancel(it) {
    stop(it);
    pump();
  }

  // The server could not end the upload: its last bytes may have reached it before the cancel did,
  // and then the file is stored. The row says so, rather than a cancel that did not happen.
  function storedBeforeCancel(it, upload) {
    if (!upload.url) return;
    fetch(upload.url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' }, cache: 'no-store' }).then(function (r) {
      var url = r.headers.get('X-Quorvane-Url'), length = r.headers.get('Upload-Length');
      if (r.status !== 200 || !url || r.headers.get('Upload-Offset') !== length) return;
      forget(upload);
      // Tried again since: the new attempt tells its own story.
      if (it.state !== 'cancelled' || it.run) return;
      it.url = storedUrl(url);
      it.loaded = it.file.size;
      settle(it, 'sent');
      refresh();
    }).catch(function () {});
  }

  // A finished upload is nothing to resume: its entry leaves the browser's store.
  function forget(upload) {
    var store = upload.options.urlStorage;
    if (!store) return;
    upload.findPreviousUploads().then(function (found) {
      found.forEach(function (p) { if (p.uploadUrl === upload.url) store.removeUpload(p.urlStorageKey); });
    }).catch(function () {});
  }

  function retry(it) {
    if (it.state !== 'failed' && it.state !== 'cancelled') return;
    requeue(it);
  }

  function sendAnyway(it) {
    if (it.state !== 'skipped') return;
    it.force = true;
    requeue(it);
  }

  function requeue(it) {
    joinBatch(it);
    it.state = 'queued';
    it.check = '';
    it.loaded = 0;
    it.reason = '';
    it.url = '';
    show(it);
    pump();
  }

  // Starts what may start, in the order the files were chosen: sends up to LIMIT, hashes up to
  // HASHING, and checks of waiting files up to AHEAD of them.
  function pump() {
    var count = function (f) { return items.filter(f).length; };
    var sending = count(function (it) { return it.state === 'sending' || it.state === 'saving'; });
    var hashing = count(function (it) { return it.state === 'checking'; });
    var ahead = hashing + count(function (it) { return it.state === 'queued' && it.check !== ''; });
    // Files go out in the order they were chosen: none overtakes one still being asked about or
    // hashed, so a small file late in the list never slips out ahead of the others.
    var inOrder = true;
    for (var i = 0; i < items.length; i++) {
      var it = items[i];
      if (it.state === 'checking') inOrder = false;
      if (it.state !== 'queued') continue;
      if (!it.check && ahead < AHEAD) {
        check(it);
        ahead++;
      }
      if (it.check === 'send' && inOrder && sending < LIMIT) {
        send(it, it.run);
        sending++;
        ahead--;
        continue;
      }
      if (it.check === 'hash' && hashing < HASHING) {
        verify(it);
        hashing++;
      }
      inOrder = false;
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
    if (it.state === 'sent' || it.state === 'saving' || it.state === 'skipped') return 1;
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
    // A server's reason is read whole, as a failure's is.
    row.li.toggleAttribute('data-why', it.state === 'sending' && it.waiting && !!it.why);
    drawBar(row, row.bar, row.fill, fraction(it));
    var state = '', speed = '';
    switch (it.state) {
      case 'queued': state = tr('等待中'); break;
      case 'checking':
        state = it.hashed < 0 ? tr('检查中…') : tr('校验中 {}%', it.file.size ? Math.floor(it.hashed / it.file.size * 100) : 100);
        break;
      case 'sending':
        if (it.waiting) {
          state = it.why || tr('重新连接…');
          break;
        }
        state = it.resumedAt >= 0 ? tr('从 {}% 继续 · 发送中 {}%', it.resumedAt, row.pct) : tr('发送中 {}%', row.pct);
        var r = rate(it.samples, t);
        speed = r ? fmtRate(r) : '';
        break;
      case 'saving': state = tr('正在保存…'); break;
      case 'sent': state = tr('已发送'); break;
      case 'skipped': state = tr('已存在，已跳过'); break;
      case 'failed': state = tr('失败：{}', it.reason); break;
      case 'cancelled': state = tr('已取消'); break;
    }
    // A speed over less time than this says more about latency than about the network.
    if ((it.state === 'saving' || it.state === 'sent') && it.t1 - it.t0 >= MIN_SPAN) {
      speed = fmtRate((it.file.size - it.from) * 1000 / (it.t1 - it.t0));
    }
    if (row.state.textContent !== state) row.state.textContent = state;
    if (row.speed.textContent !== speed) row.speed.textContent = speed;
    var link = (it.state === 'sent' || it.state === 'skipped') && it.url ? href(it.url) : '';
    if ((row.name.getAttribute('href') || '') !== link) {
      if (link) row.name.setAttribute('href', link); else row.name.removeAttribute('href');
    }
    var again = it.state === 'failed' || it.state === 'cancelled', anyway = it.state === 'skipped';
    var label = again ? tr('重试') : anyway ? tr('仍然发送') : tr('取消');
    var aria = again ? tr('重试 {}', it.file.name) : anyway ? tr('仍然发送 {}', it.file.name) : tr('取消 {}', it.file.name);
    if (row.btn.getAttribute('aria-label') !== aria) {
      row.btn.textContent = label;
      row.btn.setAttribute('aria-label', aria);
    }
  }

  function frame() {
    raf = 0;
    dirty.forEach(function (it) { drawBar(it.row, it.row.bar, it.row.fill, fraction(it)); });
    dirty = [];
    drawTotal(false);
  }

  function refresh() {
    items.forEach(function (it) { if (it.state === 'sending' || it.state === 'checking') show(it); });
    drawTotal(true);
  }

  function setText(node, text) { if (node.textContent !== text) node.textContent = text; }

  function drawTotal(texts) {
    if (!batch) return;
    var total = 0, done = 0, left = 0, count = 0, sent = 0, skipped = 0, failed = 0, cancelled = 0, sentBytes = 0, tags = {};
    items.forEach(function (it) {
      if (it.batch !== batch.id) return;
      if (it.state === 'cancelled') { cancelled++; return; }
      count++;
      total += it.file.size;
      if (it.state === 'sent' || it.state === 'saving' || it.state === 'skipped') done += it.file.size;
      else if (it.state === 'sending') done += it.loaded;
      if (it.state === 'queued' || it.state === 'checking' || it.state === 'sending') left += it.file.size - it.loaded;
      if (it.state === 'failed') failed++;
      if (it.state === 'sent' || it.state === 'skipped') {
        if (it.state === 'sent') {
          sent++;
          sentBytes += it.file.size;
        } else {
          skipped++;
        }
        tags[storedTag(it.url) || '?'] = true;
      }
    });
    var f = total ? done / total : count && sent + skipped === count ? 1 : 0;
    drawBar(totalRow, totalBar, totalFill, f);
    var pct = totalRow.pct;
    if (!texts) return;

    var t = now(), working = busy();
    setText($('totalPct'), pct + '%');
    setText($('totalBytes'), fmtBytes(done) + ' / ' + fmtBytes(total));
    setText($('totalCount'), skipped ? tr('已发送 {} / {}，已跳过 {}', sent, count, skipped) : tr('已发送 {} / {}', sent, count));
    var speed = '', time = '', summary = '';
    if (working) {
      var r = rate(batch.samples, t);
      speed = r ? fmtRate(r) : '';
      time = !left ? '' : r ? tr('剩余 {}', fmtDur(Math.ceil(left / r))) : tr('剩余 计算中');
      summary = tr('正在发送，请勿关闭页面');
    } else {
      var took = (batch.end - batch.start) / 1000;
      speed = sentBytes && took * 1000 >= MIN_SPAN ? tr('平均 {}', fmtRate(sentBytes / took)) : '';
      time = tr('用时 {}', fmtDur(took));
      var names = Object.keys(tags);
      var where = names.length === 1 && names[0] !== '?' ? names[0] : '';
      var size = fmtBytes(sentBytes);
      if (!count) {
        summary = tr('已全部取消');
      } else if (sent + skipped === count && !cancelled) {
        // One sentence each, with and without the folder, so a language may order them its own way.
        if (!skipped) {
          summary = where ? tr('全部发送完成：{} 个文件，共 {}，保存在“{}”', sent, size, where)
            : tr('全部发送完成：{} 个文件，共 {}', sent, size);
        } else if (!sent) {
          summary = where ? tr('全部已存在：{} 个文件已跳过，保存在“{}”', skipped, where)
            : tr('全部已存在：{} 个文件已跳过', skipped);
        } else {
          summary = where ? tr('全部完成：发送 {} 个文件，共 {}，跳过已存在的 {} 个，保存在“{}”', sent, size, skipped, where)
            : tr('全部完成：发送 {} 个文件，共 {}，跳过已存在的 {} 个', sent, size, skipped);
        }
      } else {
        // A list of counts: each is a whole phrase, joined as the language lists things.
        var parts = [tr('成功 {} 个', sent)];
        if (skipped) parts.push(tr('已跳过 {} 个', skipped));
        if (failed) parts.push(tr('失败 {} 个', failed));
        if (cancelled) parts.push(tr('已取消 {} 个', cancelled));
        summary = tr('发送结束：{}', parts.join(tr('，')));
      }
    }
    setText($('totalSpeed'), speed);
    setText($('totalTime'), time);
    setText($('summary'), summary);
    $('cancelAll').hidden = !working;
    $('retryAll').hidden = !items.some(function (it) { return it.state === 'failed'; });
    $('clear').hidden = working || !items.length;
    var title = working ? tr('({}%) Quorvane · 发送文件', pct) : tr('Quorvane · 发送文件');
    if (document.title !== title) document.title = title;
  }

  // --- controls ---

  input.addEventListener('change', function () {
    var files = Array.prototype.slice.call(input.files || []);
    input.value = '';  // the same file can be chosen again
    add(files);
  });

  $('cancelAll').addEventListener('click', function () {
    // All stopped first: a slot freed on the way must not start a file about to be cancelled.
    items.forEach(stop);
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
    document.title = tr('Quorvane · 发送文件');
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
    if (folders) notice.textContent = tr('文件夹不能直接发送，已跳过 {} 个', folders);
  });

  window.addEventListener('beforeunload', function (e) {
    if (!busy()) return;
    e.preventDefault();
    e.returnValue = '';
  });
})();
