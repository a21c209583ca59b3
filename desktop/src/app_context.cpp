/*
 * Fills a new context from constants alone, reading no outside state, so repeated calls give equal
 * results.
 */
#include "desktop/src/app_context.hpp"

#include "desktop/src/runtime_service.hpp"

namespace kv::desktop {

AppContext build_app_context() {
  AppContext c;
  c.identifier = kAppIdentifier;
  c.productName = kProductName;
  c.version = kDesktopVersion;
  WindowDefinition& main = c.mainWindow;
  main.label = kMainWindow;
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1280;
  main.height = 820;
  // Below the starting 1280 by 820, leaving 480 and 240 to shrink by.
  main.minWidth = 800;
  main.minHeight = 580;
  main.resizable = true;
  main.centered = true;
  main.visible = false;
  main.decorated = false;
  main.transparent = true;
  return c;
}

}  // namespace kv::desktop
