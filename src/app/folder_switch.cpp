// Placeholder until the folder switch lands.
#include "app/app.hpp"

namespace qv {
Result<std::string> App::ChooseUploadDir() { return std::string(); }
Status App::SetUploadDir(std::string_view) { return {}; }
}  // namespace qv
