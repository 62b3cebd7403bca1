#include "browser/settings.h"

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "os/fs_util.h"
#include "os/platform.h"

namespace vantrel::cdp {

std::vector<std::string> browser_arguments(const std::filesystem::path& user_data_dir,
                                           bool headless) {
  std::vector<std::string> args = {
      // A fresh profile of our own: a running desktop Chrome cannot absorb the launch, and
      // nothing of one visit stays for the next run.
      "--user-data-dir=" + path_to_utf8(user_data_dir),
      // No first tab: pages are opened over the protocol.
      "--no-startup-window",
      // No first-run experience (welcome pages, import, sign-in offers); recent Chromium
      // also skips the default-browser check with it.
      "--no-first-run",
      // No bar asking to make the browser the default one.
      "--no-default-browser-check",
      // No search-engine choice dialog ("for testing / automation", says Chromium).
      "--disable-search-engine-choice-screen",
      // Permission requests (notifications, location, camera, ...) are denied instead of
      // shown as bubbles.
      "--deny-permission-prompts",
      // Quieter: no background downloads, updates, sync, default apps or extensions.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-component-extensions-with-background-pages",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--metrics-recording-only",
      "--disable-field-trial-config",
      "--no-service-autorun",
      // No keyring prompt on Linux desktops.
      "--password-store=basic",
      "--use-mock-keychain",
      // Translate: Chromium's switch for turning translation off; on its own it no longer
      // stops the translate offer on foreign-language pages (Chromium 156), the preference
      // below does. The rest: no model downloads, cast dialogs, media controls or lens
      // overlay; no automatic switch to https; paint without holding the first frame back.
      "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
      "GlobalMediaControls,LensOverlay,HttpsUpgrades,PaintHolding",
      // A covered or minimised window keeps rendering at full speed.
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      // No "page unresponsive" dialog, no "resend form data" dialog.
      "--disable-hang-monitor",
      "--disable-prompt-on-repost",
      // Stable colours for matching, no sound from advertisements, no scroll bars in the
      // captures.
      "--force-color-profile=srgb",
      "--mute-audio",
      "--hide-scrollbars",
      // The page sees a visitor's browser: navigator.webdriver false, as ad servers and fraud
      // filters check. No --enable-automation either, which would show the automation bar;
      // the pipe does not need it.
      "--disable-blink-features=AutomationControlled",
  };
  // The sandbox stays on for normal users, since the pages are ads; Chromium refuses to
  // start as root with it. An administrator on Windows keeps it.
  if (!platform::IS_WINDOWS && platform::running_as_admin()) args.push_back("--no-sandbox");
  if (headless) args.push_back("--headless");
  return args;
}

void write_profile_preferences(const std::filesystem::path& user_data_dir) {
  const nlohmann::json preferences = {
      // The password manager is off: no bubble offering to save what a page's form sent.
      {"credentials_enable_service", false},
      {"credentials_enable_autosignin", false},
      // No translate offer on foreign-language pages.
      {"translate", {{"enabled", false}}},
      // Downloads are refused over the protocol when the browser starts; should one get
      // through all the same, it lands in the profile, which goes with the browser, and
      // never asks where to save.
      {"download",
       {{"default_directory", path_to_utf8(user_data_dir / "Downloads")},
        {"prompt_for_download", false}}},
  };
  const std::filesystem::path folder = user_data_dir / "Default";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string text = preferences.dump();
  write_file_atomically(folder / "Preferences", text.data(), text.size());
}

}  // namespace vantrel::cdp
