/*
 * Opens web addresses through one replaceable opener kept in a function-local static; when none is
 * set, QDesktopServices opens the address instead.
 */
#include "ui/common/url_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace velquist::ui {

namespace {

int OpenWithDesktop(const QString& address) {
    // The bool becomes 33 or 31, either side of the 32 threshold that callers test.
    return QDesktopServices::openUrl(QUrl::fromUserInput(address)) ? kOpenSucceeded
                                                                   : kOpenNoAssociation;
}

UrlOpener& CurrentOpener() {
    static UrlOpener opener;
    return opener;
}

}  // namespace

int OpenWebAddress(const QString& address) {
    const UrlOpener& opener = CurrentOpener();
    return opener ? opener(address) : OpenWithDesktop(address);
}

void SetUrlOpener(UrlOpener opener) { CurrentOpener() = std::move(opener); }

}  // namespace velquist::ui
