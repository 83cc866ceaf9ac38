// The desktop page's scripts, run in this order: common.js, home.js, viewer.js, start.js.
// Shared constants and state, the bridge, formatting.
'use strict';

// The About dialog's name; its version, address and registration number come from the build
// through the bridge (GetAbout).
const PRODUCT = {
  label: 'Quorvane',
};

const REFRESH_MS = 6000;
const TOAST_MS = 2200;
// The shell's folder dialog fails with this text when the program runs without a desktop: in the
// program's language, which is the page's (the Chinese kept for a program that says it in Chinese).
const NO_FOLDER_DIALOG = ['此模式下没有文件夹对话框', tr('此模式下没有文件夹对话框 (no folder dialog)')];
// The page's language, as the server wrote it into <html lang>.
const PAGE_LANG = document.documentElement.lang || 'zh-CN';

// Page state.
let serverUrl = '';
let hostName = '';
let toastTimer = null;

// Media viewer state.
let lbList = [];
let lbIndex = -1;
let lbScale = 1;
let lbBaseScale = 1;
let lbX = 0;
let lbY = 0;
let lbMode = 'image';

const $ = (id) => document.getElementById(id);
const str = (v) => (v === undefined || v === null ? '' : String(v));

// ---------- bridge ----------

// Looks the bridge up on every call, so it may be (re)installed after this script ran.
function bridgeCall(name, ...args) {
  const qv = window.qv;
  if (!qv || typeof qv.call !== 'function') return Promise.reject('bridge unavailable');
  try {
    return Promise.resolve(qv.call(name, ...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// The bridge rejects with the failure text; anything else is reduced to a text as well.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return '';
}

const logFailure = (what) => (e) => console.error(what + ' failed:', errText(e) || e);

// ---------- formatting ----------

function toast(msg) {
  const el = $('toast');
  el.textContent = str(msg);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), TOAST_MS);
}

// A number in the page's language with `digits` decimals; never grouped, as the sizes always were.
function fmtNumber(n, digits) {
  return new Intl.NumberFormat(PAGE_LANG, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }).format(n);
}

function fmtSize(n) {
  if (n === undefined || n === null || n === '' || !Number.isFinite(Number(n))) return '';
  n = Number(n);
  if (n < 1024) return fmtNumber(n, 0) + ' B';
  if (n < 1048576) return fmtNumber(n / 1024, 1) + ' KB';
  if (n < 1073741824) return fmtNumber(n / 1048576, 1) + ' MB';
  return fmtNumber(n / 1073741824, 2) + ' GB';
}

function escapeHtml(v) {
  return str(v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function encodeSegment(s) {
  try {
    return encodeURIComponent(s);
  } catch (e) {
    // Lone surrogates cannot be encoded; send the replacement character instead.
    return encodeURIComponent(s.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g, (m) => (m.length === 2 ? m : '\uFFFD')));
  }
}

function encodePath(p) {
  return str(p).split('/').map(encodeSegment).join('/');
}

function mediaUrl(p) {
  if (!p) return str(p);
  p = String(p);
  if (/^https?:\/\//i.test(p)) return p;
  return encodePath(p);
}

// The thumbnail service's URL for a received picture or video (without its ?w=), or '' for other files.
const THUMB_EXT = /\.(jpe?g|jpe|jfif|png|gif|webp|heic|heif|avif|bmp|tiff?|mp4|mov|flv|avi|mkv|3gp|wmv|m4v|webm)$/i;
const NEEDS_THUMB_EXT = /\.(heic|heif|avif)$/i;
const THUMB_WORTH_BYTES = 1024 * 1024;
function thumbUrl(rec) {
  const url = str(rec.url);
  if (!url.startsWith('/files/') || !THUMB_EXT.test(str(rec.filename) || url)) return '';
  return mediaUrl('/thumbs/' + url.slice('/files/'.length));
}
// Up to 1 MiB a picture is drawn from the file as before; photos and HEIC through thumbnails.
function tileWantsThumb(rec) {
  if (!thumbUrl(rec)) return false;
  return NEEDS_THUMB_EXT.test(str(rec.filename)) || Number(rec.size) > THUMB_WORTH_BYTES;
}

// Bytes above which a picture is likely beyond ~30 megapixels: the viewer shows a preview first.
const PREVIEW_OVER_BYTES = 12 * 1024 * 1024;
function previewUrl(rec) {
  const thumb = thumbUrl(rec);
  if (!thumb || rec.isVideo === true) return '';
  return NEEDS_THUMB_EXT.test(str(rec.filename)) || Number(rec.size) > PREVIEW_OVER_BYTES ? thumb + '?w=2048' : '';
}

// What a file is by its extension, as the status page tells it (src/core/file_kind.cpp): a picture
// or a video is drawn, every other file is a tile with its extension in its kind's colour.
const PICTURE_EXT = /\.(jpe?g|jpe|jfif|png|gif|webp|heic|heif|avif|bmp|tiff?|svg|ico)$/i;
const VIDEO_EXT = /\.(mp4|mov|flv|avi|mkv|3gp|wmv|m4v|webm)$/i;
const FILE_KIND_EXT = {
  pdf: ['pdf'],
  text: ['txt', 'md', 'log', 'json', 'xml', 'yaml', 'yml', 'ini', 'conf', 'srt', 'vtt', 'csv', 'tsv'],
  document: ['doc', 'docx', 'odt', 'rtf', 'pages', 'wps'],
  sheet: ['xls', 'xlsx', 'ods', 'numbers', 'et'],
  slides: ['ppt', 'pptx', 'odp', 'key', 'dps'],
  archive: ['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2', 'xz'],
  audio: ['mp3', 'm4a', 'wav', 'flac', 'aac', 'ogg'],
};
function fileExt(name) {
  const m = /\.([^./]+)$/.exec(str(name));
  return m && m.index > 0 && str(name)[m.index - 1] !== '/' ? m[1] : '';
}
function fileKind(name) {
  name = str(name);
  if (VIDEO_EXT.test(name)) return 'video';
  if (PICTURE_EXT.test(name)) return 'picture';
  const ext = fileExt(name).toLowerCase();
  for (const [kind, exts] of Object.entries(FILE_KIND_EXT)) if (exts.includes(ext)) return kind;
  return 'other';
}
// The extension as a tile shows it: upper case, up to 6 characters, else none.
function extLabel(name) {
  const ext = fileExt(name);
  return ext.length <= 6 ? ext.toUpperCase() : '';
}
function recKind(rec) {
  return rec.isVideo === true ? 'video' : fileKind(str(rec.filename) || str(rec.url) || displayName(rec));
}

// Time of day, 24-hour clock, as the page's language writes it; empty for a missing or unreadable time.
function fmtTime(t) {
  if (!t) return '';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString(PAGE_LANG, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
}

function displayName(rec) {
  return str(rec.originalName) || str(rec.filename);
}
