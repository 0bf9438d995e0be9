// Filled by the chat service.
