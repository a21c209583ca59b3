// The updater's error record and its whole vocabulary: fixed codes with fixed Russian messages.
#pragma once

#include "base/errors.hpp"

#include <string>

namespace kv::desktop {

// Several failures share a code, so the code alone gives the kind and the message tells which one
// it was.
struct CommandError {
  std::string code;
  std::string message;
  bool operator==(const CommandError&) const = default;
};

// {"code", "message"} in this order: the failure value of a refused update command.
inline Json commandErrorValue(const CommandError& e) { return Json{{"code", e.code}, {"message", e.message}}; }

namespace update_error {
// clang-format off
inline const CommandError kSettings{"UPDATE_SETTINGS", "Не удалось сохранить настройки обновлений"};
// Means an empty host, or a feed request that could not be set up.
inline const CommandError kConfig{"UPDATE_CONFIG", "Не удалось настроить проверку обновлений"};
// Raised before the feed is requested.
inline const CommandError kLocation{"UPDATE_LOCATION", "Не удалось определить папку приложения"};
// Covers a failed transfer, a status other than 200, a feed over the limit and a malformed feed,
// as well as a check job that ended without a value.
inline const CommandError kCheckFailed{"UPDATE_CHECK_FAILED", "Не удалось проверить обновления. Проверьте подключение и повторите."};
inline const CommandError kVersionInvalid{"UPDATE_RELEASE_INVALID", "Некорректная версия обновления"};
inline const CommandError kNotNewerStable{"UPDATE_RELEASE_INVALID", "Обновление должно быть новой стабильной версией"};
inline const CommandError kURL{"UPDATE_URL", "Адрес обновления не принадлежит Harrowmerle"};
inline const CommandError kSignatureMissing{"UPDATE_SIGNATURE", "У обновления нет корректной подписи"};
inline const CommandError kSignatureFailed{"UPDATE_SIGNATURE", "Подпись обновления не прошла проверку. Установка отменена."};
// Judged from the announced length, 0 included, before any of the body is stored.
inline const CommandError kSizeInvalid{"UPDATE_SIZE", "Размер обновления недопустим"};
// Raised while bytes arrive, which also covers a response without an announced length. The figure
// in the text has to follow kMaxPackageBytes.
inline const CommandError kSizeExceeded{"UPDATE_SIZE", "Обновление превышает лимит 256 МиБ"};
// The request could not be set up, so nothing was sent.
inline const CommandError kDownloadStart{"UPDATE_DOWNLOAD_FAILED", "Не удалось начать загрузку"};
// A status from 400 to 599, or no complete response head at all.
inline const CommandError kDownloadFailed{"UPDATE_DOWNLOAD_FAILED", "Не удалось загрузить обновление"};
// Any other status than 200; redirects are not followed, so a 302 ends here.
inline const CommandError kDownloadUnexpected{"UPDATE_DOWNLOAD_FAILED", "Сервер вернул неожиданный ответ"};
// The transfer failed after the head, for example at the total timeout. A body merely shorter than
// announced does not count: the signature check decides on it.
inline const CommandError kDownloadBroken{"UPDATE_DOWNLOAD_FAILED", "Загрузка прервалась. Повторите попытку."};
// This and the next share a code; the text names the step still to be done.
inline const CommandError kNotDownloaded{"UPDATE_NOT_READY", "Сначала загрузите обновление"};
inline const CommandError kNotChecked{"UPDATE_NOT_READY", "Сначала проверьте обновления"};
// Same code as the next, but here the user has no terminal to close.
inline const CommandError kTerminalsClosing{"UPDATE_LOCAL_TERMINALS_ACTIVE", "Приложение завершает работу"};
inline const CommandError kTerminalsActive{"UPDATE_LOCAL_TERMINALS_ACTIVE", "Завершите локальные терминалы перед установкой обновления"};
inline const CommandError kTransfersActive{"UPDATE_TRANSFERS_ACTIVE", "Дождитесь завершения загрузок файлов"};
// The six runtime failures from here share one code and differ only in their text.
inline const CommandError kRuntimePipe{"UPDATE_RUNTIME", "Не удалось проверить безопасное подключение к службе"};
inline const CommandError kRuntimeDeliver{"UPDATE_RUNTIME", "Не удалось безопасно остановить службу. Перезапустите Kestrelvane и повторите."};
inline const CommandError kRuntimeUnexpected{"UPDATE_RUNTIME", "Служба вернула неожиданный ответ"};
inline const CommandError kRuntimeNoToken{"UPDATE_RUNTIME", "Служба не подтвердила подготовку обновления"};
inline const CommandError kRuntimeProbe{"UPDATE_RUNTIME", "Не удалось подтвердить остановку службы"};
inline const CommandError kRuntimeLingers{"UPDATE_RUNTIME", "Служба ещё завершает работу. Повторите обновление позже."};
inline const CommandError kBusy{"UPDATE_BUSY", "Закройте SSH-сессии и дождитесь завершения операций. Если служба устарела, перезапустите Kestrelvane."};
// The three install failures share a code; the text carries the remedy: download again, free disk
// space, or turn to the system's packages or administrator.
inline const CommandError kInstallFailed{"UPDATE_INSTALL_FAILED", "Не удалось установить обновление. Текущие данные сохранены; повторите загрузку."};
inline const CommandError kInstallNoRoom{"UPDATE_INSTALL_FAILED", "Не удалось установить обновление: на диске не хватает места. Освободите место и повторите загрузку; текущая версия и данные сохранены."};
inline const CommandError kInstallSystemWide{"UPDATE_INSTALL_FAILED", "Kestrelvane установлен для всей системы, и обновлять его здесь нельзя. Обновите его через системные пакеты или обратитесь к администратору компьютера."};
// clang-format on
}  // namespace update_error

}  // namespace kv::desktop
