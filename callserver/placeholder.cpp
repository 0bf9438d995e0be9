// Filled by the connection serving loop.
