// Start-up: binds the page's controls, subscribes to the program's events and starts refreshing.
'use strict';

// ---------- start ----------

function markBrokenImages() {
  for (const img of document.querySelectorAll('img.logo, .qr-tile img')) {
    img.addEventListener('error', () => img.classList.add('broken'));
    img.addEventListener('load', () => img.classList.remove('broken'));
    if (img.complete && img.getAttribute('src') && !img.naturalWidth) img.classList.add('broken');
  }
}

function bindPage() {
  $('btnOpenDirTop').addEventListener('click', openDir);
  $('btnChooseDirTop').addEventListener('click', chooseUploadDir);
  $('btnLogTop').addEventListener('click', openLog);
  $('btnRefreshTop').addEventListener('click', () => {
    const btn = $('btnRefreshTop');
    btn.classList.add('spinning');
    refresh().finally(() => setTimeout(() => btn.classList.remove('spinning'), 300));
  });
  $('btnAboutTop').addEventListener('click', showAbout);
  $('keepNames').addEventListener('change', (e) => keepNamesSwitch.set(e.target.checked));
  $('autostart').addEventListener('change', (e) => autostartSwitch.set(e.target.checked));
  $('btnPause').addEventListener('click', togglePaused);
  $('background').addEventListener('change', (e) => backgroundSwitch.set(e.target.checked));
  $('addressPick').addEventListener('change', (e) => pickAddress(e.target.value));
  $('btnAboutClose').addEventListener('click', hideAbout);
  $('aboutMask').addEventListener('click', (e) => {
    if (e.target === $('aboutMask')) hideAbout();
  });
  $('btnCopy').addEventListener('click', () => copyServerUrl(true));
  $('serverUrl').addEventListener('click', () => copyServerUrl(false));

  $('dirForm').addEventListener('submit', (e) => {
    e.preventDefault();
    submitDirDialog();
  });
  $('btnDirCancel').addEventListener('click', cancelDirDialog);
  $('dirMask').addEventListener('click', (e) => {
    if (e.target === $('dirMask')) cancelDirDialog();
  });

  const grid = $('fileGrid');
  grid.addEventListener('click', (e) => {
    const del = e.target.closest('.del');
    if (del) {
      e.stopPropagation();
      deleteFile(del);
      return;
    }
    const thumb = e.target.closest('.thumb');
    if (!thumb) return;
    const i = Number(thumb.dataset.i);
    if (gridFiles[i]) openLightbox(gridFiles[i], i);
  });
  // Files the web view cannot draw as a picture get a plain document tile.
  grid.addEventListener('error', (e) => {
    const t = e.target;
    if (t.tagName !== 'IMG' || !t.parentElement.classList.contains('thumb')) return;
    // No thumbnail (no decoder, or the file does not decode): the file itself, as before.
    if (t.hasAttribute('srcset')) {
      t.removeAttribute('srcset');
      return;
    }
    t.parentElement.classList.add('broken');
  }, true);

  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      hideAbout();
      cancelDirDialog();
    }
    if (!isLbOpen()) return;
    if (e.key === 'Escape') {
      closeLightbox();
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      stepLightbox(-1);
    } else if (e.key === 'ArrowRight') {
      e.preventDefault();
      stepLightbox(1);
    }
  });
}

function subscribe() {
  const qv = window.qv;
  if (!qv || typeof qv.on !== 'function') {
    console.error('bridge events unavailable');
    return;
  }
  qv.on('fileUploaded', () => {
    toast(tr('收到新文件'));
    loadFiles().catch(logFailure('loadFiles'));
  });
  qv.on('mdnsChanged', showMdns);
  // Paused or resumed from elsewhere too (the tray, the command line).
  qv.on('pausedChanged', (on) => {
    if (!pauseBusy) showPaused(on);
  });
  // Another network, or another pick: the list, the address and the QR code follow.
  qv.on('addressChanged', (data) => {
    renderAddresses(data);
    loadInfo().catch(logFailure('loadInfo'));
  });
  qv.on('uploadDirChanged', (dir) => {
    dir = str(dir);
    if (dir) showUploadDir(dir);
    loadFiles().catch(logFailure('loadFiles'));
  });
}

// The build's values; a row without one stays out of the box, and only a web address is a link.
function fillAbout(about) {
  about = about && typeof about === 'object' ? about : {};
  const version = str(about.version);
  $('aboutVersion').textContent = version ? 'v' + version : '';
  $('aboutVersionRow').hidden = !version;
  const filing = str(about.filingNumber);
  $('aboutFiling').textContent = filing;
  $('aboutFilingRow').hidden = !filing;
  const url = str(about.homepage);
  const web = /^https?:\/\/\S+$/i.test(url);
  const link = $('aboutLink');
  link.textContent = web ? url : '';
  if (web) link.href = url;
  else link.removeAttribute('href');
  $('aboutDownload').hidden = !web;
}

function fillProductData() {
  $('aboutLabel').textContent = PRODUCT.label;
  bridgeCall('GetAbout').then(fillAbout, () => fillAbout({}));
}

fillProductData();
markBrokenImages();
bindPage();
bindLightbox();
bindDoctor();
subscribe();
refresh();
setInterval(refresh, REFRESH_MS);
