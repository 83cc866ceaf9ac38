// Which address phones are told: the wish from the command line or the settings, the page's pick,
// and what a change of network shows in the log and on the page.
#include "app/app.hpp"
#include "app/settings.hpp"
#include "core/text.hpp"
#include "net/local_address.hpp"

namespace qv {

void App::startAddressWatch() {
  if (options_.address) {
    service_.addresses.setWish(*options_.address, "--address");
  } else {
    service_.addresses.setWish(settings_.advertise, "advertise");
  }
  {
    // The start's address is logged with the HTTP service's start.
    std::lock_guard lock(addressNoteMu_);
    addressLogged_ = service_.addresses.advertised();
  }
  addressWatch_ = std::make_unique<AddressWatch>(service_.addresses, [this] { addressesChanged(); });
  addressesChanged();  // a wish that matches nothing is said at once
  // Without the watcher the addresses stay as read now; everything else works.
  if (Status watching = addressWatch_->start(); !watching)
    log_.printf("无法跟踪网络变化: {}", watching.error().message);
}

void App::addressesChanged() {
  const AdvertisedChoice choice = service_.addresses.choice();
  const std::string wish = service_.addresses.wish();
  const std::string address = choice.chosen ? choice.chosen->address : std::string();
  {
    std::lock_guard lock(addressNoteMu_);
    if (address != addressLogged_) {
      log_.printf("IP地址: {}", address);
      addressLogged_ = address;
    }
    const bool unmatched = !wish.empty() && choice.automatic;
    if (unmatched && !unmatchedLogged_) {
      log_.printf("找不到指定的网络接口或地址 {}，改为自动选择: {}", text::logValue(wish), address);
    }
    unmatchedLogged_ = unmatched;
  }
  emit("addressChanged", Json::array({addressChoices()}));
}

Json App::addressChoices() const {
  const AdvertisedChoice choice = service_.addresses.choice();
  const std::vector<AddressCandidate> ranked = service_.addresses.ranked();
  Json list = Json::array();
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const AddressCandidate& c = ranked[i];
    list.push_back(jsonMap({{"interface", c.interface},
                            {"kind", std::string(linkKindName(c.kind))},
                            {"address", c.address},
                            {"automatic", i == 0},
                            {"chosen", choice.chosen && *choice.chosen == c}}));
  }
  return jsonMap({{"candidates", std::move(list)},
                  {"advertise", service_.addresses.wish()},
                  {"automatic", choice.automatic},
                  {"why", choice.why}});
}

Status App::setAdvertise(std::string_view wish) {
  const std::string value(text::trimSpace(wish));
  service_.addresses.setWish(value, "advertise");
  // As with the folder: a settings file that cannot be written keeps the pick for this run.
  if (Status saved = updateAppConfig([&value](appConfig& c) { c.advertise = value; }); !saved)
    log_.printf("保存设置失败: {}", saved.error().message);
  addressesChanged();
  return {};
}

}  // namespace qv
