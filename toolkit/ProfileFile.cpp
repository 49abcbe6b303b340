/*
 * Reads and edits settings in whole-file passes: a getter parses the file anew, and a setter ends
 * in one save through write(). Nothing is cached here, so two getters in a row may see different
 * versions of the file; values that must agree belong to one load().
 */
#include "ProfileFile.h"

#include <utility>

namespace tk {

ProfileFile::ProfileFile(QString path, ProfileHooks hooks)
    : m_path(std::move(path)), m_hooks(std::move(hooks)) {}

ProfileText ProfileFile::load() const {
    return ProfileText(readProfile(m_path, m_hooks));
}

QString ProfileFile::readString(const QString& section, const QString& key,
                                const QString& defaultValue) const {
    return load().readString(section, key, defaultValue);
}

bool ProfileFile::readBool(const QString& section, const QString& key, bool defaultValue) const {
    return load().readBool(section, key, defaultValue);
}

void ProfileFile::write(const std::vector<ProfileEdit>& edits) {
    // Checked before the file is touched.
    saveProfile(m_path, CheckedEdits(edits), m_hooks);
}

void ProfileFile::writeString(const QString& section, const QString& key, const QString& value) {
    // Two calls are two saves, and another copy may write between them.
    write({{section, key, value}});
}

void ProfileFile::writeBool(const QString& section, const QString& key, bool value) {
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace tk
