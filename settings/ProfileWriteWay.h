#pragma once

#include "ProfileFolder.h"
#include "ProfileSave.h"
#include "ProfileText.h"

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/stat.h>

namespace tk::detail {

// Throws ProfileWriteError unless the file, or a new one in its place, may be
// written; existing: the file as it stands, when there is one.
void checkWritable(const Folder& folder, std::optional<struct stat>& existing);

// The new bytes in the file's place, by a replacement or in place: all or none.
// old: the file as read under the lock; existing: its state then. inPlace: false
// while a journal that was left alone takes the name that a rewrite in place
// needs; where only that would do, the save fails.
void writeProfileBytes(const Folder& folder, const QString& target, const ProfileHooks& hooks,
                       const QByteArray& old, const EditedBytes& content,
                       const std::optional<struct stat>& existing, bool inPlace);

} // namespace tk::detail
