#include "receivers/lan/qr_symbol.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>

namespace qv {

namespace {
struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
}  // namespace

Result<QrSymbol> qrSymbol(std::string_view text) {
  const std::string content(text);
  errno = 0;
  // Mixed modes (numeric / alphanumeric / byte) chosen by the encoder give the smallest version;
  // a text holding NUL cannot go through the C-string entry and is encoded as bytes.
  std::unique_ptr<QRcode, QrFree> code(
      content.find('\0') == std::string::npos
          ? QRcode_encodeString(content.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(content.size()),
                              reinterpret_cast<const unsigned char*>(content.data()), 0, QR_ECLEVEL_M));
  if (!code) return Error::fromErrno("qr encode", errno == 0 ? EINVAL : errno);

  const int symbol = code->width;
  QrSymbol out;
  out.size = symbol + 2 * kQrQuietZone;
  out.modules.assign(static_cast<std::size_t>(out.size) * out.size, false);
  for (int y = 0; y < symbol; ++y) {
    for (int x = 0; x < symbol; ++x) {
      const bool dark = (code->data[static_cast<std::size_t>(y) * symbol + x] & 1) != 0;
      out.modules[static_cast<std::size_t>(y + kQrQuietZone) * out.size + x + kQrQuietZone] = dark;
    }
  }
  return out;
}

}  // namespace qv
