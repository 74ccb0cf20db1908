#include "ui/volume_dialog.h"
