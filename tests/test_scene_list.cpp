
TEST_F(SceneList, DockHoldsTheListAndTheLockUpDownRemoveButtons) {
  EXPECT_EQ(window->scene_dock->windowTitle(), "Scene");
  EXPECT_EQ(window->dockWidgetArea(window->scene_dock), Qt::LeftDockWidgetArea);
  EXPECT_FALSE(window->scene_dock->features() & QDockWidget::DockWidgetFloatable);
  std::vector<QAction*> shown;
  for (QToolButton* button : window->scene_dock->findChildren<QToolButton*>())
    if (button->defaultAction() != nullptr && button->parentWidget() == window->scene_list->parentWidget())
      shown.push_back(button->defaultAction());
  EXPECT_EQ(shown, (std::vector<QAction*>{window->lock_action, window->move_up_action,
                                          window->move_down_action, window->remove_action}));
}
