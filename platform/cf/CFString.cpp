// CoreFoundation strings and URLs.
