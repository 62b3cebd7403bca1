// Placeholder until the unit is written, so that everything links. Delete this file when
// the real implementation lands.
#include <stdexcept>
#include <string>

#include "engine/browser_client.h"

namespace vantrel::cdp {

namespace {
[[noreturn]] void pending() { throw std::logic_error("cdp::Client: not built yet"); }
}  // namespace

struct Client::Impl {};
Client::Client() = default;
Client::~Client() = default;
void Client::start() { pending(); }
void Client::launch(const LaunchOptions&) { pending(); }
PageId Client::new_page() { pending(); }
void Client::set_viewport(const PageId&, int, int) { pending(); }
void Client::navigate(const PageId&, const std::string&, std::chrono::milliseconds, const std::string&) { pending(); }
void Client::evaluate(const PageId&, const std::string&) { pending(); }
void Client::screenshot_full_page(const PageId&, const std::filesystem::path&) { pending(); }
void Client::close_page(const PageId&) { pending(); }
void Client::close_browser() { pending(); }
void Client::stop() {}

}  // namespace vantrel::cdp
