/*
 * Installs the command processor's hooks in the lower layers: the file close call, a storage hook
 * that closes the menu, and the overlay link calls.
 */
#include "remote/registration.h"

#include "core/remote_files_shared.h"
#include "record/storage_ui.h"
#include "remote/cmd_handlers.h"
#include "remote/cmd_service.h"
#include "ui/overlay_env.h"

void remote_register() {
  remote_file_set_close_hook(cmd_files_close_on);
  storage_ui_install(StorageUiHooks{.close_menu = [] { dvr_close_menu(); }});
  overlay_set_link_hooks(OverlayLinkHooks{cmd_service_overlay_link_open, cmd_service_overlay_link_close});
}
