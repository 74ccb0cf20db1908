#include "ui/settings_dialog.h"
