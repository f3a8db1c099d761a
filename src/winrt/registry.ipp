// PLACEHOLDER(h4): replaced by the frame/adapter/scan helper
