// PLACEHOLDER(h5): temporary empty bodies; replace this whole file.
namespace vora {
namespace {
void Core::cmd_read(const std::string&, const std::string&, std::int32_t) {}
void Core::cmd_write(const std::string&, const std::string&, const std::vector<std::uint8_t>&, bool, std::int32_t) {}
void Core::cmd_subscribe(const std::string&, const std::string&, bool, std::int32_t) {}
} // namespace
} // namespace vora
