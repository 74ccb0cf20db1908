#pragma once

#include <QUrl>

// The maker's website, fixed when the program is built.
QUrl maker_website_url();
// The usage-guide page: "/vantorel/1.html" on the host of the given website.
QUrl usage_guide_url(const QUrl& website);
