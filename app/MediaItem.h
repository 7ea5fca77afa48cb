// One entry of the program's media list (a recording, a playlist or a remote source) and the
// ordered list of them with its current index.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

// 0 ".avi", 1 ".nvr", 2 ".list", -1 anything else. The text from the last "." on is compared
// without regard to case; a path without a dot is compared whole.
int KindFromExtension(const QString& path);

// True for an "http:"/"https:" address or an "ffmpeg://" path.
bool IsRemotePath(const QString& path);

// The ordering of file names: UTF-16 code units, ascending (QString's own order).
bool CompareFileNames(const QString& a, const QString& b);

class MediaItem {
  public:
    MediaItem() = default;
    explicit MediaItem(const QString& path);

    QString GetPath() const { return path; }
    QString GetSubPath() const { return subPath; }
    QString GetGpsPath() const { return gpsPath; }
    QString GetMetadataPath() const { return metadataPath; }
    QString GetCameraName() const { return cameraName; }
    // The path's text after its last "/" (or "\"), the whole path when it has none.
    QString GetFileName() const;
    // True when the item has no password or text equals it exactly.
    bool CheckPassword(const QString& text) const;

    QString path;
    QString subPath;
    QString gpsPath;
    QString metadataPath;
    QString cameraName;     // from "-cameraname", replaced by the name the probe reads
    QString password;       // from a ".nvr" file; empty = not protected
    int64_t startTime = 0;  // seconds since 1970; 0 = unknown
    int64_t endTime = 0;
    int32_t kind = -1;  // 0 ".avi", 1 ".nvr", 2 ".list"
    int32_t remote = 0;
    int32_t startOffset = 0;  // seconds; 0 = none
    uint8_t missing = 0;      // the file was missing when it was to be opened
};

class MediaList {
  public:
    int Count() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    // Null outside the list.
    MediaItem* At(int index) const;
    MediaItem* GetCurrent() const { return At(current_); }
    int CurrentIndex() const { return current_; }
    // Any index outside the list makes no item current.
    void SetCurrentIndex(int index);
    // -1 for null or an item not in the list.
    int IndexOf(const MediaItem* item) const;
    void SetCurrent(const MediaItem* item) { current_ = IndexOf(item); }
    void Append(std::unique_ptr<MediaItem> item);
    // Deletes the item at index; the current index follows its item (-1 when it was removed).
    void RemoveAt(int index);
    void Clear();
    // True when an item's path equals path exactly (paths are case-sensitive).
    bool ContainsPath(const QString& path) const;

  private:
    std::vector<std::unique_ptr<MediaItem>> items_;
    int current_ = -1;
};
