#include "desktop/src/app_pages.hpp"

namespace kv::desktop {

std::string app_page_uri(const std::string& relative) { return std::string(kAppOrigin) + relative; }

bool is_app_uri(std::string_view uri) { return uri.substr(0, kAppOrigin.size()) == kAppOrigin; }

std::string app_asset_key(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return "/" + std::string(path);
  return std::string(path);
}

std::string app_content_type(std::string_view key) {
  struct Type { std::string_view ext, type; };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".json", "application/json"},
      {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
  };
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = key.substr(dot);
    for (const auto& t : kTypes)
      if (ext == t.ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

namespace {

// A page of the shell's own: the document around a body (inline styles only, as the policy admits
// no inline script), its one script, and in test builds the test-drive script after it.
std::string shellPage(std::string_view body, std::string_view script, bool testScript) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n<title>Kestrelvane</title>\n</head>\n";
  page += body;
  page += "<script src=\"" + std::string(script) + "\"></script>\n";
  if (testScript) page += "<script src=\"own-test.js\"></script>\n";
  return page + "</body>\n</html>\n";
}

constexpr std::string_view kOwnPageBody = R"HTML(<body style="font-family: sans-serif; margin: 0; padding: 24px; background: #f4f4f2; color: #1d1d1b">
<h1 style="font-size: 20px; margin: 0 0 8px">Kestrelvane</h1>
<p style="margin: 0 0 16px">Веб-интерфейс не встроен в эту сборку.</p>
<pre id="app-info" style="white-space: pre-wrap"></pre>
<pre id="sessions" style="white-space: pre-wrap"></pre>
<pre id="imports" style="white-space: pre-wrap"></pre>
)HTML";

// The page's first refresh (app information and the session list), and the answers the window
// expects: close and quit confirmed, waiting server links taken.
constexpr std::string_view kOwnPageScript = R"JS('use strict';
(() => {
  const k = window.kestrelvane;
  if (!k) return;
  const show = (id, value) => {
    document.getElementById(id).textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  };
  const call = (id, command, args) =>
    k.invoke(command, args).then((v) => show(id, v), (e) => show(id, 'Ошибка: ' + (typeof e === 'string' ? e : JSON.stringify(e))));
  k.listen('window-close-requested', () => k.invoke('window_action', {action: 'close'}));
  k.listen('window-quit-requested', () => k.invoke('window_action', {action: 'quit'}));
  k.listen('server-import-pending', () => call('imports', 'take_pending_server_imports'));
  call('app-info', 'app_info');
  call('sessions', 'runtime_request', {method: 'session.list', params: {}});
})();
)JS";

// Test builds only: the test sends {cmd, args} as the event "kv-test-drive" and the page invokes
// it; {listen: name} makes the page note each payload of that event; {channelArg: key} puts a
// page channel into args under that key, whose frames the page notes.
constexpr std::string_view kOwnTestScript = R"JS('use strict';
(() => {
  const k = window.kestrelvane;
  if (!k) return;
  const note = (n) => window.webkit.messageHandlers.kestrelvane.postMessage(JSON.stringify({kind: 'test-note', note: n}));
  k.listen('kv-test-drive', (d) => {
    if (d.listen) {
      k.listen(d.listen, (payload) => note({event: d.listen, payload}));
      note({listening: d.listen});
      return;
    }
    const args = d.args || {};
    if (d.channelArg) args[d.channelArg] = k.channel((frame) => note({channelOf: d.id, frame}));
    k.invoke(d.cmd, args).then((v) => note({id: d.id, ok: v}), (e) => note({id: d.id, error: e}));
  });
  note({loaded: location.href});
})();
)JS";

// The notice a window shows once its page's web process has ended again and again: the page is
// not reloaded any more, and quitting is offered. It answers the close and quit questions itself.
constexpr std::string_view kEndedPageBody = R"HTML(<body style="font-family: sans-serif; margin: 0; padding: 32px; max-width: 640px">
<h1 style="font-size: 20px; margin: 0 0 12px">Окно Kestrelvane перестало работать</h1>
<p style="margin: 0 0 8px">Страница этого окна несколько раз подряд завершилась аварийно, поэтому она больше не перезагружается. Локальная служба и SSH-сессии продолжают работать.</p>
<p style="margin: 0 0 20px">Выйдите из Kestrelvane и запустите его снова. Локальные терминалы при выходе будут закрыты.</p>
<button id="quit" type="button" autofocus style="font: inherit; padding: 8px 16px">Выйти из Kestrelvane</button>
)HTML";

constexpr std::string_view kEndedPageScript = R"JS('use strict';
(() => {
  const k = window.kestrelvane;
  if (!k) return;
  const act = (action) => k.invoke('window_action', {action}).catch(() => {});
  document.getElementById('quit').addEventListener('click', () => act('quit'));
  k.listen('window-close-requested', () => act('close'));
  k.listen('window-quit-requested', () => act('quit'));
})();
)JS";

}  // namespace

std::optional<AppAsset> ended_page_asset(std::string_view key, bool testScript) {
  if (key.substr(0, 1) == "/" && key.substr(1) == kEndedPageUri)
    return AppAsset{app_content_type(key), shellPage(kEndedPageBody, "page-ended.js", testScript), true};
  if (key == "/page-ended.js") return AppAsset{app_content_type(key), std::string(kEndedPageScript), false};
  return std::nullopt;
}

std::optional<AppAsset> own_page_asset(std::string_view key, bool testHooks) {
  if (key == "/index.html") return AppAsset{app_content_type(key), shellPage(kOwnPageBody, "own-page.js", testHooks), true};
  if (key == "/own-page.js") return AppAsset{app_content_type(key), std::string(kOwnPageScript), false};
  if (key == "/own-test.js" && testHooks) return AppAsset{app_content_type(key), std::string(kOwnTestScript), false};
  return std::nullopt;
}

}  // namespace kv::desktop
