// A folder with no sources yet.
