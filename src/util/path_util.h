// Directory, path and volume helpers shared by the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

uint64_t get_file_size(const std::string& path);  // all bits set on failure
std::string normalize_path(const std::string& path);
std::string parent_dir(const std::string& path);
bool path_exists(const std::string& path);
bool make_dir(const std::string& path);  // backslash-recursive CreateDirectory form
bool make_dir_recursive(const std::string& path);
bool list_sub_dirs(const std::string& dir, std::vector<std::string>& out);
bool remove_files_recursive(const std::string& dir);
bool remove_dir_recursive(const std::string& dir);
uint64_t get_disk_free_space(const std::string& path);  // all bits set on failure
uint32_t get_sector_size(const std::string& path);       // 0 for empty path, 512 when unknown
std::string module_dir();

std::string to_upper(const std::string& s);
void to_upper_in_place(std::string& s);
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);
std::string substr_before(const std::string& text, const std::string& delimiter);
