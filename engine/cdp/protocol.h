#pragma once

// The DevTools protocol names this client uses, spelled as the protocol spells them, in one
// place. Parameters are built where each command is sent (browser_client.cpp).

namespace vantrel::cdp::protocol {

// Commands on the browser session.
inline constexpr char BROWSER_GET_VERSION[] = "Browser.getVersion";
inline constexpr char BROWSER_CLOSE[] = "Browser.close";
inline constexpr char BROWSER_SET_DOWNLOAD_BEHAVIOR[] = "Browser.setDownloadBehavior";
inline constexpr char TARGET_CREATE_TARGET[] = "Target.createTarget";
inline constexpr char TARGET_ATTACH_TO_TARGET[] = "Target.attachToTarget";
inline constexpr char TARGET_CLOSE_TARGET[] = "Target.closeTarget";

// Commands on a page session.
inline constexpr char PAGE_ENABLE[] = "Page.enable";
inline constexpr char PAGE_SET_LIFECYCLE_EVENTS_ENABLED[] = "Page.setLifecycleEventsEnabled";
inline constexpr char PAGE_GET_FRAME_TREE[] = "Page.getFrameTree";
inline constexpr char PAGE_ADD_SCRIPT_TO_EVALUATE_ON_NEW_DOCUMENT[] =
    "Page.addScriptToEvaluateOnNewDocument";
inline constexpr char PAGE_CREATE_ISOLATED_WORLD[] = "Page.createIsolatedWorld";
inline constexpr char PAGE_NAVIGATE[] = "Page.navigate";
inline constexpr char PAGE_STOP_LOADING[] = "Page.stopLoading";
inline constexpr char PAGE_GET_LAYOUT_METRICS[] = "Page.getLayoutMetrics";
inline constexpr char PAGE_CAPTURE_SCREENSHOT[] = "Page.captureScreenshot";
inline constexpr char PAGE_HANDLE_JAVASCRIPT_DIALOG[] = "Page.handleJavaScriptDialog";
inline constexpr char INSPECTOR_ENABLE[] = "Inspector.enable";
inline constexpr char RUNTIME_EVALUATE[] = "Runtime.evaluate";
inline constexpr char NETWORK_ENABLE[] = "Network.enable";
inline constexpr char NETWORK_DISABLE[] = "Network.disable";
inline constexpr char EMULATION_SET_DEVICE_METRICS_OVERRIDE[] =
    "Emulation.setDeviceMetricsOverride";
inline constexpr char EMULATION_SET_SCROLLBARS_HIDDEN[] = "Emulation.setScrollbarsHidden";

// Events.
inline constexpr char EVENT_DETACHED_FROM_TARGET[] = "Target.detachedFromTarget";
inline constexpr char EVENT_TARGET_CRASHED[] = "Inspector.targetCrashed";
inline constexpr char EVENT_DIALOG_OPENING[] = "Page.javascriptDialogOpening";
inline constexpr char EVENT_LIFECYCLE[] = "Page.lifecycleEvent";
inline constexpr char EVENT_FRAME_NAVIGATED[] = "Page.frameNavigated";
inline constexpr char EVENT_REQUEST_WILL_BE_SENT[] = "Network.requestWillBeSent";
inline constexpr char EVENT_LOADING_FINISHED[] = "Network.loadingFinished";
inline constexpr char EVENT_LOADING_FAILED[] = "Network.loadingFailed";

// Values inside events and replies.
inline constexpr char LIFECYCLE_DOM_CONTENT_LOADED[] = "DOMContentLoaded";
inline constexpr char DIALOG_BEFOREUNLOAD[] = "beforeunload";
inline constexpr char DOWNLOAD_DENY[] = "deny";

}  // namespace vantrel::cdp::protocol
