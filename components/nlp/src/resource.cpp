#include "nlp/resource.hpp"

#include "host/config.hpp"

namespace nlp {

std::string hub_file(std::string_view repository, std::string_view file) {
  std::string url = host::cfg::hub_url();
  url += '/';
  url += repository;
  url += "/resolve/main/";
  url += file;
  return url;
}

std::string hub_dataset_file(std::string_view repository, std::string_view file, bool raw) {
  std::string url = host::cfg::hub_url();
  url += "/datasets/";
  url += repository;
  url += raw ? "/raw/main/" : "/resolve/main/";
  url += file;
  return url;
}

}  // namespace nlp
