#pragma once

// Keeps from standard error what Qt and the web engine say that a user can do nothing about; everything
// else, our own failure lines among it, passes as before. Call before the application is made.
void dropNotesUsersCannotActOn();
