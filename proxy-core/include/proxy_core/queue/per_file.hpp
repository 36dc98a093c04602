// What must outlive one engine on a queue file (the changes and deletions the disk refused for a
// while) lives for the process, one object per file: an engine started anew on the same file takes
// over the one its predecessor left.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace proxy_core::queue {

// The key of a queue file: its canonical path where it can be made, else the path as given,
// lexically normal.
std::string queue_file_key(const std::filesystem::path& queue_path);

// The process's one T of the queue file, default-made on first use.
template <typename T>
std::shared_ptr<T> per_queue_file(const std::filesystem::path& queue_path) {
    // Never destroyed: engines may still stop while the process ends.
    static auto* mutex = new std::mutex;
    static auto* objects = new std::map<std::string, std::shared_ptr<T>>;
    const std::string key = queue_file_key(queue_path);
    std::lock_guard lock(*mutex);
    auto& object = (*objects)[key];
    if (!object) object = std::make_shared<T>();
    return object;
}

}  // namespace proxy_core::queue
