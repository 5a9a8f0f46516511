/*
 * Keeps the program folder in a mutex-guarded global, falling back to the current directory while
 * it is empty, and builds the skin file paths and the shared font from it.
 */
#include "ui/skin/skin.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <mutex>

namespace velquist::ui {

namespace {

std::mutex g_folderMutex;
QString g_programFolder;  // guarded by g_folderMutex

}  // namespace

void SetProgramFolder(const QString& folder) {
    std::lock_guard lock(g_folderMutex);
    g_programFolder = folder;
}

QString ProgramFolder() {
    std::lock_guard lock(g_folderMutex);
    // An empty stored folder, unset or set empty, means the current directory at the time of the
    // call.
    return g_programFolder.isEmpty() ? QDir::currentPath() : g_programFolder;
}

QString SkinPath(const QString& fileName) { return ProgramFolder() + "/skin/" + fileName; }

QString Skin360Path(const QString& fileName) { return ProgramFolder() + "/360_skin/" + fileName; }

QPixmap LoadSkin(const QString& fileName) {
    const QString path = SkinPath(fileName);
    // A missing file gives a null pixmap without a load attempt.
    if (!QFileInfo::exists(path)) return {};
    return QPixmap(path);
}

QFont SkinFont(int pixelHeight, bool bold) {
    QFont font;
    // Families are tried in this order, so the first installed one is used.
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setPixelSize(pixelHeight);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

}  // namespace velquist::ui
