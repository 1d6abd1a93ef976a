/*
 * Turns the secure element's configuration words for a key slot into JSON records, one named entry
 * for each field. The overload for SlotConfig calls the one for ReadKey, so the read key becomes a
 * record nested inside the slot's. Nothing here talks to the chip: the words come in already read.
 */
#include "tarnwick/device/config_words.hpp"

#include <string>

namespace tarnwick::ecc {

json::Record to_record(secure_element::ReadKey read_key) {
  json::Record record = json::Record::object();
  record["external_signatures"] = read_key.external_signatures();
  record["internal_signatures"] = read_key.internal_signatures();
  record["ecdh_operation"] = read_key.ecdh_operation();
  record["ecdh_write_slot"] = read_key.ecdh_write_slot();
  return record;
}

json::Record to_record(secure_element::SlotConfig config) {
  json::Record record = json::Record::object();
  record["secret"] = config.secret();
  record["encrypt_read"] = config.encrypt_read();
  record["limited_use"] = config.limited_use();
  record["no_mac"] = config.no_mac();
  record["read_key"] = to_record(config.read_key());
  record["write_config"] = config.write_config();
  record["write_key"] = config.write_key();
  return record;
}

json::Record to_record(secure_element::KeyConfig config) {
  json::Record record = json::Record::object();
  record["auth_key"] = config.auth_key();
  record["intrusion_disable"] = config.intrusion_disable();
  record["x509_index"] = config.x509_index();
  // "private" is a C++ keyword, so the accessor has another name; the record's key is plain text
  // and can use the word itself.
  record["private"] = config.is_private();
  record["pub_info"] = config.pub_info();
  // Written as the driver's text for the type, where the fields around it go in just as their
  // accessors return them.
  record["key_type"] = std::string(secure_element::to_string(config.key_type()));
  record["lockable"] = config.lockable();
  record["req_random"] = config.req_random();
  record["req_auth"] = config.req_auth();
  return record;
}

}  // namespace tarnwick::ecc
