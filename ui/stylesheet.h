#pragma once

// The application-wide style sheet.
extern const char STYLESHEET[];
