/*
 * Sends every file request through one replaceable function. An empty function means the standard
 * QFileDialog open or save dialog is shown.
 */
#include "ui/common/file_chooser.h"

#include <QDir>
#include <QFileDialog>

namespace velquist::ui {

namespace {

FileChooser& CurrentChooser() {
    // There is one chooser for the whole program, made on first use and empty until SetFileChooser
    // fills it.
    static FileChooser chooser;
    return chooser;
}

QString AskWithDialog(QWidget* parent, const FileRequest& request) {
    // A save dialog starts at the folder joined with the suggested name; an open dialog starts at
    // the bare folder.
    if (request.save)
        return QFileDialog::getSaveFileName(parent, request.caption,
                                            QDir(request.folder).filePath(request.defaultName),
                                            request.filter);
    return QFileDialog::getOpenFileName(parent, request.caption, request.folder, request.filter);
}

}  // namespace

QString ChooseFile(QWidget* parent, const FileRequest& request) {
    const FileChooser& chooser = CurrentChooser();
    return chooser ? chooser(request) : AskWithDialog(parent, request);
}

void SetFileChooser(FileChooser chooser) { CurrentChooser() = std::move(chooser); }

}  // namespace velquist::ui
