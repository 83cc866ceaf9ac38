// The media viewer: pictures zoomed and dragged, videos played, PDFs in the web view's own viewer,
// text as text, any other file as its tile with a way to open it; stepping through the grid.
'use strict';

// ---------- media viewer ----------

const LB_ZOOM_IDS = ['lbZoomOut', 'lbPct', 'lbZoomIn', 'lbReset'];

function isLbOpen() {
  return $('lightbox').classList.contains('open');
}

function applyLbTransform() {
  $('lbImg').style.transform = `translate(${lbX}px, ${lbY}px) scale(${lbBaseScale * lbScale})`;
  $('lbPct').textContent = Math.round(lbScale * 100) + '%';
}

function updateLbCount() {
  $('lbCount').textContent = lbIndex >= 0 && lbList.length ? `${lbIndex + 1} / ${lbList.length}` : '';
  $('lbPrev').disabled = lbIndex <= 0;
  $('lbNext').disabled = lbIndex < 0 || lbIndex >= lbList.length - 1;
}

function fitImageToWindow() {
  const img = $('lbImg');
  const nw = img.naturalWidth;
  const nh = img.naturalHeight;
  if (!nw) return;
  const box = $('lightbox');
  const W = box.clientWidth;
  const H = box.clientHeight;
  const availW = Math.max(80, W - 48);
  const availH = Math.max(80, H - 48 - 40 - 48);
  let s = Math.min(availW / nw, availH / nh, 1);
  if (!Number.isFinite(s) || !(s > 0)) s = 1;
  lbBaseScale = s;
  lbScale = 1;
  lbX = 0;
  lbY = 0;
  // Jump straight to the fitted size; the zoom animation is for the user's own steps.
  img.classList.add('noanim');
  applyLbTransform();
  void img.offsetWidth;
  img.classList.remove('noanim');
  img.classList.remove('loading');
}

function resetLbZoom() {
  lbScale = 1;
  lbX = 0;
  lbY = 0;
  applyLbTransform();
}

function zoomLb(factor) {
  if (lbMode !== 'image') return;
  const next = Math.min(6, Math.max(0.25, lbScale * factor));
  if (next === lbScale) return;
  lbScale = next;
  applyLbTransform();
}

function setZoomControlsShown(shown) {
  for (const id of LB_ZOOM_IDS) $(id).style.display = shown ? '' : 'none';
}

function stopLbVideo() {
  const v = $('lbVideo');
  v.pause();
  v.removeAttribute('src');
  v.load(); // drops the old stream at once
  v.style.display = 'none';
}

// The text preview reads this much of the file at most.
const LB_TEXT_BYTES = 256 * 1024;
// A PDF is read whole into the page for its viewer; a larger one opens in its application instead.
const LB_PDF_MAX_BYTES = 64 * 1024 * 1024;
let lbDocSeq = 0; // the fetch still wanted; a later open or close drops an older answer
let lbPdfUrl = ''; // the blob the frame shows, released when it goes

// Hides the frame, the text and the file tile, and drops what they hold.
function hideLbDocs() {
  lbDocSeq++;
  const frame = $('lbFrame');
  if (frame.style.display !== 'none') {
    frame.removeAttribute('src');
    frame.style.display = 'none';
  }
  if (lbPdfUrl) URL.revokeObjectURL(lbPdfUrl);
  lbPdfUrl = '';
  $('lbText').textContent = '';
  $('lbText').style.display = 'none';
  $('lbTextCut').hidden = true;
  $('lbFile').style.display = 'none';
}

function hideLbMedia() {
  const img = $('lbImg');
  img.style.display = 'none';
  img.onload = null;
  img.onerror = null;
  img.removeAttribute('src');
  img.style.transform = '';
  $('lbOriginal').hidden = true;
  stopLbVideo();
}

// Name, type tile and "open with the default application" for a file the viewer cannot show.
function showLbFile(rec) {
  lbMode = 'file';
  hideLbMedia();
  hideLbDocs();
  const name = str(rec.filename) || displayName(rec);
  const kind = recKind(rec);
  const tile = $('lbFileTile');
  tile.className = 'ft k-' + (kind === 'video' ? 'other' : kind);
  tile.textContent = extLabel(name);
  $('lbFileName').textContent = displayName(rec);
  $('lbOpen').onclick = (e) => {
    e.stopPropagation();
    bridgeCall('OpenFile', str(rec.url)).then(
      () => toast(tr('已打开：{}', displayName(rec))),
      (err) => toast(errText(err) ? tr('打开失败: {}', errText(err)) : tr('打开失败')),
    );
  };
  $('lbFile').style.display = '';
  setZoomControlsShown(false);
}

// The web view's PDF viewer draws a PDF handed over as a blob, not one fetched from the server
// (WebKitGTK shows an empty viewer for that): the file is read first, typed as PDF whatever it holds.
function showLbPdf(rec, src) {
  lbMode = 'pdf';
  hideLbMedia();
  hideLbDocs();
  const seq = lbDocSeq;
  setZoomControlsShown(false);
  fetch(src)
    .then((res) => {
      if (!res.ok) throw new Error(String(res.status));
      return res.blob();
    })
    .then((blob) => {
      if (seq !== lbDocSeq) return;
      const frame = $('lbFrame');
      lbPdfUrl = URL.createObjectURL(new Blob([blob], { type: 'application/pdf' }));
      frame.src = lbPdfUrl;
      frame.style.display = '';
    })
    .catch(() => {
      if (seq === lbDocSeq) showLbFile(rec);
    });
}

// The file's first LB_TEXT_BYTES as UTF-8 (a bad or cut sequence becomes U+FFFD), or its tile
// when it cannot be read.
function showLbText(rec, src) {
  lbMode = 'text';
  hideLbMedia();
  hideLbDocs();
  const seq = lbDocSeq;
  const pre = $('lbText');
  pre.style.display = '';
  setZoomControlsShown(false);
  fetch(src, { headers: { Range: `bytes=0-${LB_TEXT_BYTES - 1}` } })
    .then((res) => {
      if (!res.ok) throw new Error(String(res.status));
      const total = /\/(\d+)$/.exec(res.headers.get('Content-Range') || '');
      return res.arrayBuffer().then((buf) => ({ buf, total: total ? Number(total[1]) : buf.byteLength }));
    })
    .then(({ buf, total }) => {
      if (seq !== lbDocSeq) return;
      const cut = total > LB_TEXT_BYTES || buf.byteLength > LB_TEXT_BYTES;
      const bytes = new Uint8Array(buf, 0, Math.min(buf.byteLength, LB_TEXT_BYTES));
      // Streaming leaves out a character the cut split in two instead of showing it as U+FFFD.
      pre.textContent = new TextDecoder('utf-8').decode(bytes, { stream: cut });
      pre.scrollTop = 0;
      $('lbTextCut').hidden = !cut;
    })
    .catch(() => {
      if (seq === lbDocSeq) showLbFile(rec);
    });
}

function openLightbox(rec, index) {
  rec = rec && typeof rec === 'object' ? rec : {};
  const img = $('lbImg');
  lbIndex = index;
  $('lbName').textContent = displayName(rec);
  lbScale = 1;
  lbX = 0;
  lbY = 0;
  applyLbTransform();
  updateLbCount();
  const src = mediaUrl(str(rec.url));
  const kind = recKind(rec);
  if (kind === 'pdf' && navigator.pdfViewerEnabled === true && !(Number(rec.size) > LB_PDF_MAX_BYTES)) {
    showLbPdf(rec, src);
  } else if (kind === 'text') {
    showLbText(rec, src);
  } else if (kind !== 'picture' && kind !== 'video') {
    showLbFile(rec);
  } else if (rec.isVideo === true) {
    hideLbDocs();
    lbMode = 'video';
    img.style.display = 'none';
    img.onerror = null;
    $('lbOriginal').hidden = true;
    img.removeAttribute('src');
    img.style.transform = '';
    const v = $('lbVideo');
    v.style.display = '';
    v.src = src;
    v.load();
    setZoomControlsShown(false);
  } else {
    hideLbDocs();
    lbMode = 'image';
    stopLbVideo();
    img.style.display = '';
    img.classList.add('loading');
    img.onload = fitImageToWindow;
    // HEIC (which the web view cannot draw) and very large pictures open as a 2048-pixel preview,
    // the file itself one click away; without a preview, the file at once.
    const preview = previewUrl(rec);
    const original = $('lbOriginal');
    original.hidden = !preview;
    original.onclick = () => {
      original.hidden = true;
      img.onerror = () => showLbFile(rec);
      img.classList.add('loading');
      img.src = src;
    };
    // A picture the web view cannot draw, with no preview to fall back on: its tile instead.
    img.onerror = preview ? () => original.onclick() : () => showLbFile(rec);
    img.src = preview || src;
    if (img.complete && img.naturalWidth) fitImageToWindow();
    setZoomControlsShown(true);
  }
  const box = $('lightbox');
  box.classList.add('open');
  box.setAttribute('aria-hidden', 'false');
  updateLbCount();
}

function closeLightbox() {
  const box = $('lightbox');
  box.classList.remove('open', 'grabbing');
  box.setAttribute('aria-hidden', 'true');
  lbDrag = null;
  const img = $('lbImg');
  img.onload = null;
  img.onerror = null;
  $('lbOriginal').hidden = true;
  img.removeAttribute('src');
  img.style.display = 'none';
  img.style.transform = '';
  stopLbVideo();
  hideLbDocs();
  lbScale = 1;
  lbX = 0;
  lbY = 0;
  $('lbPct').textContent = '100%';
}

function stepLightbox(delta) {
  if (!lbList.length) return;
  const target = (lbIndex < 0 ? 0 : lbIndex) + delta;
  if (target < 0 || target >= lbList.length) return;
  const rec = lbList[target];
  if (!rec) return;
  openLightbox(rec, target);
}

let lbDrag = null; // {x, y, lbX, lbY} while the picture is dragged
let lbPressOnBackground = false;

function bindLightbox() {
  const box = $('lightbox');
  const toolbar = box.querySelector('.lb-toolbar');
  const buttons = {
    lbZoomOut: () => zoomLb(0.8),
    lbZoomIn: () => zoomLb(1.25),
    lbReset: resetLbZoom,
    lbClose: closeLightbox,
    lbPrev: () => stepLightbox(-1),
    lbNext: () => stepLightbox(1),
  };
  for (const [id, fn] of Object.entries(buttons)) {
    $(id).addEventListener('click', (e) => {
      e.stopPropagation();
      fn();
    });
  }
  box.addEventListener('click', (e) => {
    // A drag that ends over the background also yields a click there; only a real click closes.
    if (e.target === box && lbPressOnBackground) closeLightbox();
  });
  box.addEventListener('wheel', (e) => {
    if (lbMode !== 'image') return;
    e.preventDefault();
    zoomLb(e.deltaY < 0 ? 1.12 : 0.89);
  }, { passive: false });
  box.addEventListener('mousedown', (e) => {
    lbPressOnBackground = e.target === box;
    if (lbMode !== 'image' || e.button !== 0) return;
    if (e.target === box || e.target === toolbar || e.target.closest('button')) return;
    e.preventDefault();
    lbDrag = { x: e.clientX, y: e.clientY, lbX, lbY };
    box.classList.add('grabbing');
  });
  window.addEventListener('mousemove', (e) => {
    if (!lbDrag) return;
    lbX = lbDrag.lbX + (e.clientX - lbDrag.x);
    lbY = lbDrag.lbY + (e.clientY - lbDrag.y);
    applyLbTransform();
  });
  window.addEventListener('mouseup', () => {
    if (!lbDrag) return;
    lbDrag = null;
    box.classList.remove('grabbing');
  });
  window.addEventListener('resize', () => {
    if (isLbOpen() && lbMode === 'image') fitImageToWindow();
  });
  updateLbCount();
}
