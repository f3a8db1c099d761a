// PLACEHOLDER(h5): temporary empty bodies; replace this whole file.
namespace vora {
namespace {
void Core::cmd_discover(const std::string&) {}
void Core::fetch_services(const std::string&) {}
} // namespace
} // namespace vora
