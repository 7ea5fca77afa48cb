/*
 * Classifies media paths by extension or address prefix and keeps the ordered list that owns the
 * media items. The list holds one current index, which is either a valid position or -1; appending
 * leaves it alone, while removing and clearing adjust it. Pointers handed out by At and GetCurrent
 * stay owned by the list and die with RemoveAt or Clear.
 */
#include "app/MediaItem.h"

int KindFromExtension(const QString& path) {
    const qsizetype dot = path.lastIndexOf(u'.');
    // The dot stays in the text, so "clip.AVI" yields ".AVI" and 0, while a path whose last dot
    // sits in a folder name, such as "a.b/clip", yields ".b/clip" and -1.
    const QString ext = dot < 0 ? path : path.mid(dot);
    if (ext.compare(u".avi", Qt::CaseInsensitive) == 0) {
        return 0;
    }
    if (ext.compare(u".nvr", Qt::CaseInsensitive) == 0) {
        return 1;
    }
    if (ext.compare(u".list", Qt::CaseInsensitive) == 0) {
        return 2;
    }
    return -1;
}

bool IsRemotePath(const QString& path) {
    return path.startsWith(u"http:", Qt::CaseInsensitive) ||
           path.startsWith(u"https:", Qt::CaseInsensitive) ||
           path.startsWith(u"ffmpeg://", Qt::CaseInsensitive);
}

bool CompareFileNames(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseSensitive) < 0;
}

MediaItem::MediaItem(const QString& p) : path(p) {}

QString MediaItem::GetFileName() const {
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return slash < 0 ? path : path.mid(slash + 1);
}

bool MediaItem::CheckPassword(const QString& text) const {
    return password.isEmpty() || password == text;
}

MediaItem* MediaList::At(int index) const {
    if (index < 0 || index >= Count()) {
        return nullptr;
    }
    return items_[static_cast<size_t>(index)].get();
}

void MediaList::SetCurrentIndex(int index) {
    current_ = (index >= 0 && index < Count()) ? index : -1;
}

int MediaList::IndexOf(const MediaItem* item) const {
    if (item == nullptr) {
        return -1;
    }
    for (int i = 0; i < Count(); ++i) {
        if (items_[static_cast<size_t>(i)].get() == item) {
            return i;
        }
    }
    return -1;
}

void MediaList::Append(std::unique_ptr<MediaItem> item) {
    if (item) {
        items_.push_back(std::move(item));
    }
}

void MediaList::RemoveAt(int index) {
    if (index < 0 || index >= Count()) {
        return;
    }
    items_.erase(items_.begin() + index);
    // Positions after the removed one moved down by one: with item 3 current, removing item 1
    // makes it 2, and removing item 4 leaves it 3.
    if (current_ == index) {
        current_ = -1;
    } else if (current_ > index) {
        --current_;
    }
}

void MediaList::Clear() {
    items_.clear();
    current_ = -1;
}

bool MediaList::ContainsPath(const QString& p) const {
    for (const auto& item : items_) {
        if (item->path == p) {
            return true;
        }
    }
    return false;
}
