// PLACEHOLDER(h5): temporary empty bodies so the translation unit links while the
// connection helper writes the real ones. Replace this whole file.
namespace vora {
namespace {
void Core::cmd_connect(const std::string&) {}
void Core::cmd_disconnect(const std::string&) {}
void Core::drop_device(const std::string&, const std::string&) {}
void Core::open_device(const std::string&) {}
void Core::close_device(Device&) {}
} // namespace
} // namespace vora
