#include "ui/stylesheet.h"

// TODO(window): the full sheet.
const char STYLESHEET[] = "";
